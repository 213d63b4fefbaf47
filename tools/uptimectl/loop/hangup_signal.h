// SIGHUP as a request to reload: a thread of its own takes it and calls the
// handler, while the loop goes on.
#ifndef UPTIMECTL_LOOP_HANGUP_SIGNAL_H
#define UPTIMECTL_LOOP_HANGUP_SIGNAL_H

#include <functional>
#include <thread>

#include "loop/stop_signal.h"

namespace uptimectl {

class HangupSignal {
public:
    // Blocks SIGHUP in the calling thread (so make it before any thread that
    // must not take it starts) and calls on_hangup on its own thread for
    // each one. Throws std::system_error when the signal cannot be watched.
    explicit HangupSignal(std::function<void()> on_hangup);
    // Stops the thread after a handler under way returns, drops a pending
    // SIGHUP and restores the mask.
    ~HangupSignal();
    HangupSignal(const HangupSignal &) = delete;
    HangupSignal &operator=(const HangupSignal &) = delete;

private:
    std::function<void()> on_hangup_;
    StopSignal watch_;  // waits for SIGHUP, or for the wake-up at the end
    std::thread thread_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_HANGUP_SIGNAL_H
