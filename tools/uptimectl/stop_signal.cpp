// The self-pipe behind StopSignal and the signal mask guard.
#include "stop_signal.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace uptimectl {
namespace {

// Turns SIGINT and SIGTERM into bytes on a pipe. The handler writes one value and wake() another
// into the same pipe, and wait() blocks in read() and tells them apart. A signal handler gets no
// object pointer, so it finds the write end through g_write_fd, which the constructor sets before
// it installs the handlers.
constexpr char SIGNAL_BYTE = 's';
constexpr char WAKE_BYTE = 'w';

std::atomic<int> g_write_fd{-1};

void on_stop_signal(int) {
    // The handler can run between a failed call and the code that reads its errno, and write() may
    // change it.
    const int saved = errno;
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const char byte = SIGNAL_BYTE;
        (void)!write(fd, &byte, 1);
    }
    errno = saved;
}

sigset_t stop_signals() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignal::StopSignal() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // A full pipe already holds a wake-up; the handler must never block.
    fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    g_write_fd.store(write_fd_);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, &old_int_);
    sigaction(SIGTERM, &action, &old_term_);
}

StopSignal::~StopSignal() {
    // The old handlers come back before the pipe they would write to is closed.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_write_fd.store(-1);
    close(read_fd_);
    close(write_fd_);
}

bool StopSignal::wait() noexcept {
    for (;;) {
        char byte = 0;
        const ssize_t n = read(read_fd_, &byte, 1);
        if (n == 1) return byte == SIGNAL_BYTE;
        // Another signal's handler can interrupt the read without a byte having arrived.
        if (n < 0 && errno == EINTR) continue;
        return false;  // the pipe broke: nothing more will come
    }
}

void StopSignal::wake() noexcept {
    const char byte = WAKE_BYTE;
    (void)!write(write_fd_, &byte, 1);
}

StopSignalsBlocked::StopSignalsBlocked() noexcept {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
}

StopSignalsBlocked::~StopSignalsBlocked() {
    // Restores the whole earlier mask, so a signal that was already blocked before stays blocked.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace uptimectl
