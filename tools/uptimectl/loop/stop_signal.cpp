// The signalfd and the wake-up pipe behind StopSignal.
#include "loop/stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include "base/robust.h"

namespace uptimectl {
namespace {

// Turns a set of blocked signals into a readable descriptor and pairs it with a pipe, so that a
// single poll can wait for a signal or for another thread's call. The constructor blocks the set
// before it opens the signalfd, wait() tells which of the two became ready, and the destructor
// restores the mask last.
sigset_t stop_signals(bool hangup_stops) noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (hangup_stops) sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void fail(const char *what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StopSignal::StopSignal(bool hangup_stops) : StopSignal(stop_signals(hangup_stops)) {}

StopSignal::StopSignal(const sigset_t &set) {
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    int fds[2] = {-1, -1};
    if (signal_fd_ < 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // The destructor does not run when this constructor throws, so the undoing is done here;
        // errno is kept because close may overwrite it before fail reads it.
        const int saved = errno;
        if (signal_fd_ >= 0) close(signal_fd_);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        errno = saved;
        fail("cannot watch for signals");
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
}

StopSignal::~StopSignal() {
    // A signal that came after the stop was taken in must not kill the
    // process once the mask is back.
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    close(signal_fd_);
    close(wake_read_);
    close(wake_write_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

bool StopSignal::wait() noexcept {
    for (;;) {
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (ue::robust_poll(fds, 2, -1) < 0) return false;
        signalfd_siginfo info;
        // Looked at before the pipe, so a signal wins when both are ready.
        if ((fds[0].revents & POLLIN) != 0 && read(signal_fd_, &info, sizeof info) == sizeof info)
            return true;
        // The byte stays in the pipe, so later waits also return at once.
        if (fds[1].revents != 0) return false;
    }
}

// A full pipe makes the write fail without blocking, which loses nothing: the pipe is readable
// already.
void StopSignal::wake() noexcept {
    const char byte = 'w';
    (void)!write(wake_write_, &byte, 1);
}

}  // namespace uptimectl
