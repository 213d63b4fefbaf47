// How long a supervisor waits before it starts a worker process again: at
// once, nearly, after a worker that had been running for a while, and
// twice as long after each exit that came soon after its start, so that a
// worker that cannot run costs a start now and then rather than a core.
#ifndef UPTIMECTL_LOOP_RESTART_BACKOFF_H
#define UPTIMECTL_LOOP_RESTART_BACKOFF_H

#include <chrono>

namespace uptimectl {

class RestartBackoff {
public:
    // The wait after a first exit, or after one that ended a steady run.
    static constexpr std::chrono::milliseconds FIRST{200};
    // The longest wait.
    static constexpr std::chrono::milliseconds LONGEST{30'000};
    // A run at least this long was steady: the waits start again from FIRST.
    static constexpr std::chrono::milliseconds STEADY{10'000};

    // The wait before the next start of a worker that ended after running
    // for `ran` since its last start.
    std::chrono::milliseconds after_exit(std::chrono::milliseconds ran) noexcept {
        if (ran >= STEADY) quick_exits_ = 0;
        std::chrono::milliseconds wait = FIRST;
        for (unsigned i = 0; i < quick_exits_ && wait < LONGEST; ++i) wait *= 2;
        if (quick_exits_ < 64) ++quick_exits_;
        return wait < LONGEST ? wait : LONGEST;
    }

private:
    unsigned quick_exits_ = 0;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_RESTART_BACKOFF_H
