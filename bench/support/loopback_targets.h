// The check benchmarks' targets: an HTTP server and a TCP listener on
// 127.0.0.1, run in a child process so that their CPU time stays out of the
// benchmark's own getrusage figures.
#ifndef UPTIME_BENCH_LOOPBACK_TARGETS_H
#define UPTIME_BENCH_LOOPBACK_TARGETS_H

#include <sys/types.h>

namespace bench {

struct LoopbackTargets {
    int http_port = 0;  // GET / answers 200 with a two-byte body
    int tcp_port = 0;   // accepts each connection and closes it
    pid_t pid = -1;
};

// Forks the child and waits until both ports listen. Call it before the
// process starts any thread. The child dies with its parent.
LoopbackTargets start_loopback_targets();
void stop_loopback_targets(LoopbackTargets &targets);

}  // namespace bench

#endif  // UPTIME_BENCH_LOOPBACK_TARGETS_H
