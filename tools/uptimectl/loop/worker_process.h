// A worker process: this program run again with other arguments, its end
// of a stream socket pair as descriptor WORKER_CHANNEL_FD. It gets SIGTERM
// when the thread that started it ends, so no worker outlives a
// supervisor that was killed.
#ifndef UPTIMECTL_LOOP_WORKER_PROCESS_H
#define UPTIMECTL_LOOP_WORKER_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/owners.h"

namespace uptimectl {

inline constexpr int WORKER_CHANNEL_FD = 3;

struct StartedWorker {
    pid_t pid = -1;
    ue::OwnedFd channel;  // the supervisor's end, close-on-exec
};

// Starts the running executable with `args` (args[0] is its name in the
// process list). Throws Failure when the socket pair, the fork or the
// executable's path fails; a failed exec ends the child with status 127.
StartedWorker start_worker(const std::vector<std::string> &args);

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_WORKER_PROCESS_H
