// The check benchmarks' targets: an HTTP server, a TCP listener and, given
// a certificate, an HTTPS server on 127.0.0.1, run in a child process so
// that their CPU time stays out of the benchmark's own getrusage figures.
#ifndef UPTIME_BENCH_LOOPBACK_TARGETS_H
#define UPTIME_BENCH_LOOPBACK_TARGETS_H

#include <sys/types.h>

namespace bench {

struct LoopbackTargets {
    // GET / answers 200 with a two-byte body; GET /gigabyte with 1 GiB of
    // 'a' (its length given), GET /endless with a chunked body of 'a' that
    // never ends.
    int http_port = 0;
    int tcp_port = 0;  // accepts each connection and closes it
    // GET / over TLS answers as http_port does; 0 without a certificate.
    // GET /handshakes on http_port gives the TLS handshakes it has begun.
    int https_port = 0;
    pid_t pid = -1;
};

// Forks the child and waits until the ports listen; the HTTPS server only
// when cert_file and key_file (PEM) are given. Call it before the process
// starts any thread. The child dies with its parent.
LoopbackTargets start_loopback_targets(const char *cert_file = nullptr, const char *key_file = nullptr);
void stop_loopback_targets(LoopbackTargets &targets);

}  // namespace bench

#endif  // UPTIME_BENCH_LOOPBACK_TARGETS_H
