// SIGINT and SIGTERM, and for the commands that reload nothing SIGHUP (the
// terminal closed), as a request to stop. The signals are blocked and taken
// from a signalfd by the waiting thread, so no work runs in a signal handler
// and no other thread's system calls are interrupted.
#ifndef UPTIMECTL_LOOP_STOP_SIGNAL_H
#define UPTIMECTL_LOOP_STOP_SIGNAL_H

#include <signal.h>

namespace uptimectl {

class StopSignal {
public:
    // Blocks them in the calling thread, so make it before any other thread
    // starts: threads inherit the block. hangup_stops false leaves SIGHUP to
    // a HangupSignal (reload). The destructor drops the signals still
    // pending and restores the previous mask.
    explicit StopSignal(bool hangup_stops = true);
    // The same for another set of signals.
    explicit StopSignal(const sigset_t &signals);
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    // Blocks until one of them arrives (returns true) or wake() is
    // called (returns false).
    bool wait() noexcept;
    // Makes wait() return false; safe from any thread.
    void wake() noexcept;

private:
    sigset_t old_mask_{};
    int signal_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_STOP_SIGNAL_H
