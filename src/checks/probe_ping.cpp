// The ping probe: one echo request by the system's ping utility, started
// directly (no shell). A reply is up and no reply is down; name resolution
// decides only when ping could not answer the question at all.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>

#include "base/robust.h"
#include "checks/probes.h"
#include "uptime_engine.h"

extern char **environ;

namespace ue {

namespace {

// The child's start-up plan: the standard streams on the null device and
// every other descriptor closed, so that no socket or file of the host (or
// of another thread's transfer) lives on in ping.
class SpawnPlan {
public:
    SpawnPlan() noexcept {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (!ok_) return;
        ok_ = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
        initialised_ = true;
    }
    ~SpawnPlan() {
        if (initialised_) posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnPlan(const SpawnPlan &) = delete;
    SpawnPlan &operator=(const SpawnPlan &) = delete;
    bool ok() const noexcept { return ok_; }
    const posix_spawn_file_actions_t *get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
    bool initialised_ = false;
};

// What one run of ping told. Its exit status 1 means it ran and got no
// reply; 2 and the rest mean it could not ask (no permission, a name it
// could not resolve, a bad argument), like a ping that never started or
// was ended by a signal.
enum class PingOutcome { reply, no_reply, undecided };

// A started child, waited for exactly once: by wait(), or at the latest when
// its owner goes.
class ChildProcess {
public:
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    ~ChildProcess() { (void)wait(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Reaps the child, through interruptions by signals; undecided when it
    // cannot be waited for or did not exit normally.
    PingOutcome wait() noexcept {
        if (pid_ <= 0) return PingOutcome::undecided;
        int wstatus = 0;
        const pid_t got = robust_waitpid(pid_, &wstatus, 0);
        pid_ = -1;
        if (got <= 0 || !WIFEXITED(wstatus)) return PingOutcome::undecided;
        switch (WEXITSTATUS(wstatus)) {
            case 0:
                return PingOutcome::reply;
            case 1:
                return PingOutcome::no_reply;
            default:
                return PingOutcome::undecided;
        }
    }

private:
    pid_t pid_;
};

// Runs one `ping` that waits wait (seconds, as ping reads them) for the
// reply, and waits for it. Undecided when it cannot be started.
PingOutcome run_ping(const char *target, char *wait) noexcept {
    SpawnPlan plan;
    if (!plan.ok()) return PingOutcome::undecided;
    char *argv[] = {const_cast<char *>("ping"),
                    const_cast<char *>("-c"),
                    const_cast<char *>("1"),
                    const_cast<char *>("-W"),
                    wait,
                    const_cast<char *>("--"),
                    const_cast<char *>(target),
                    nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "ping", plan.get(), nullptr, argv, environ) != 0) return PingOutcome::undecided;
    return ChildProcess(pid).wait();
}

}  // namespace

void check_ping(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
                Reason &reason) noexcept {
    char wait[32] = "2";
    if (options.timeout) format_seconds(*options.timeout, wait);
    if (std::strcmp(wait, "0") == 0) std::strcpy(wait, "0.001");  // ping's shortest wait; 0 is none
    const double start = monotonic_ms();
    const PingOutcome outcome = run_ping(target, wait);
    const double end = monotonic_ms();
    if (outcome == PingOutcome::undecided) {
        // A name that does not resolve says more than that ping could not ask.
        check_dns(target, options, status, latency_ms, reason);
        if (status == STATUS_UP) set_reason(reason, REASON_PROBE_FAILED);
        return;
    }
    status = outcome == PingOutcome::reply ? STATUS_UP : STATUS_DOWN;
    latency_ms = elapsed_ms(start, end);
    set_reason(reason, outcome == PingOutcome::reply ? REASON_OK : REASON_PING_NO_REPLY);
}

}  // namespace ue
