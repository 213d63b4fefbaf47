#include "loop/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "failure.h"

namespace uptimectl {

StartedWorker start_worker(const std::vector<std::string> &args) {
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) throw Failure(std::string("cannot find this program's path: ") + std::strerror(errno));
    exe[length] = '\0';
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw Failure(std::string("cannot make a worker's socket pair: ") + std::strerror(errno));
    ue::OwnedFd ours(ends[0]);
    ue::OwnedFd theirs(ends[1]);
    // Everything the child touches is made before the fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const long limit = sysconf(_SC_OPEN_MAX);
    const int open_max = limit > 0 && limit < (1L << 20) ? static_cast<int>(limit) : 1 << 20;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw Failure(std::string("cannot start a worker: ") + std::strerror(errno));
    if (pid == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
        // dup2 onto itself would keep close-on-exec set: the pair's ends
        // are above the standard descriptors, and 3 is freed first.
        const int fd = theirs.get();
        if (fd == WORKER_CHANNEL_FD) {
            if (fcntl(fd, F_SETFD, 0) != 0) _exit(127);
        } else if (dup2(fd, WORKER_CHANNEL_FD) != WORKER_CHANNEL_FD) {
            _exit(127);
        }
        // Nothing else of the parent's crosses: a descriptor without
        // close-on-exec (a client connection of serve's HTTP server) held
        // open here would keep that client waiting for its close.
        if (close_range(WORKER_CHANNEL_FD + 1, ~0U, 0) != 0)
            for (int other = WORKER_CHANNEL_FD + 1; other < open_max; ++other) close(other);
        execv(exe, argv.data());
        _exit(127);
    }
    return {pid, std::move(ours)};
}

}  // namespace uptimectl
