// SIGINT and SIGTERM as a request to stop, delivered through a self-pipe: the
// handler only writes one byte, and the waiting thread does the work.
#ifndef UPTIMECTL_STOP_SIGNAL_H
#define UPTIMECTL_STOP_SIGNAL_H

#include <signal.h>

namespace uptimectl {

class StopSignal {
public:
    // Installs the handlers; the previous ones come back in the destructor.
    // Only one StopSignal exists at a time.
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    // Blocks until SIGINT or SIGTERM arrives (returns true) or wake() is
    // called (returns false).
    bool wait() noexcept;
    // Makes wait() return false; safe from any thread.
    void wake() noexcept;

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
};

// Keeps SIGINT and SIGTERM blocked in the calling thread while it lives, so
// threads started meanwhile inherit the block and the signals reach only the
// thread that waits on StopSignal; their system calls are never interrupted.
class StopSignalsBlocked {
public:
    StopSignalsBlocked() noexcept;
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked &) = delete;
    StopSignalsBlocked &operator=(const StopSignalsBlocked &) = delete;

private:
    sigset_t old_{};
};

}  // namespace uptimectl

#endif  // UPTIMECTL_STOP_SIGNAL_H
