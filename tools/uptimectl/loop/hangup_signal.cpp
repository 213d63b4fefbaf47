// The watching thread behind HangupSignal, on a StopSignal of SIGHUP alone.
#include "loop/hangup_signal.h"

namespace uptimectl {
namespace {

sigset_t hangup() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

HangupSignal::HangupSignal(std::function<void()> on_hangup)
    : on_hangup_(std::move(on_hangup)), watch_(hangup()) {
    thread_ = std::thread([this] {
        while (watch_.wait()) {
            try {
                on_hangup_();
            } catch (...) {
                // A reload that failed was reported by the handler; the next
                // SIGHUP tries again.
            }
        }
    });
}

HangupSignal::~HangupSignal() {
    watch_.wake();
    thread_.join();
}

}  // namespace uptimectl
