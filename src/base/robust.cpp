// The interrupted-call retries (see robust.h).
#include "base/robust.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ue {

namespace {

// Makes the call until it does not fail with EINTR.
template <typename Call>
auto retry_interrupted(Call call) noexcept {
    decltype(call()) result;
    // errno is tested only after a negative result, because a successful call may leave an old
    // EINTR in it.
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

int64_t monotonic_ns() noexcept {
    // The monotonic clock keeps a change of the system time from stretching or cutting a wait.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int robust_open(const char *path, int flags, mode_t mode) noexcept {
    return retry_interrupted([&] { return open(path, flags, mode); });
}

int robust_openat(int dir_fd, const char *path, int flags, mode_t mode) noexcept {
    return retry_interrupted([&] { return openat(dir_fd, path, flags, mode); });
}

ssize_t robust_read(int fd, void *data, std::size_t len) noexcept {
    return retry_interrupted([&] { return read(fd, data, len); });
}

ssize_t robust_readv(int fd, const iovec *parts, int part_count) noexcept {
    return retry_interrupted([&] { return readv(fd, parts, part_count); });
}

ssize_t robust_writev(int fd, const iovec *parts, int part_count) noexcept {
    return retry_interrupted([&] { return writev(fd, parts, part_count); });
}

ssize_t robust_pread(int fd, void *data, std::size_t len, off_t offset) noexcept {
    return retry_interrupted([&] { return pread(fd, data, len, offset); });
}

ssize_t robust_pwrite(int fd, const void *data, std::size_t len, off_t offset) noexcept {
    return retry_interrupted([&] { return pwrite(fd, data, len, offset); });
}

int robust_fsync(int fd) noexcept {
    return retry_interrupted([&] { return fsync(fd); });
}

int robust_flock(int fd, int operation) noexcept {
    // With LOCK_NB a lock held elsewhere fails with EWOULDBLOCK, which is not retried, so the call
    // still returns at once.
    return retry_interrupted([&] { return flock(fd, operation); });
}

pid_t robust_waitpid(pid_t pid, int *wstatus, int options) noexcept {
    return retry_interrupted([&] { return waitpid(pid, wstatus, options); });
}

int robust_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept {
    // An endless wait needs no deadline, so it is simply repeated in full.
    if (timeout_ms < 0) return retry_interrupted([&] { return poll(fds, count, -1); });
    // Fixed once before the first poll, so that repeated signals cannot extend the wait; the cast
    // comes first because 3000 ms is already 3000000000 ns, too much for 32 bits.
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    int wait_ms = timeout_ms;
    // wait_ms is captured by reference, so the value set after an interruption is the one the next
    // attempt uses.
    return retry_interrupted([&] {
        const int ready = poll(fds, count, wait_ms);
        if (ready < 0) {
            const int64_t left = deadline - monotonic_ns();
            // Rounding up keeps the wait from ending early: 1200000 ns left gives 2 ms, not 1.
            // Once the deadline has passed, 0 makes the last poll look without waiting.
            wait_ms = left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0;
        }
        return ready;
    });
}

ssize_t robust_recv(int fd, void *data, std::size_t len, int flags) noexcept {
    return retry_interrupted([&] { return recv(fd, data, len, flags); });
}

ssize_t robust_send(int fd, const void *data, std::size_t len, int flags) noexcept {
    return retry_interrupted([&] { return send(fd, data, len, flags); });
}

int robust_connect(int fd, const sockaddr *address, socklen_t length) noexcept {
    if (connect(fd, address, length) == 0) return 0;
    // Other errors go straight back, among them the EINPROGRESS of a non-blocking socket, whose
    // caller then does its own waiting.
    if (errno != EINTR) return -1;
    // The connection goes on after the interruption; a second connect would
    // only say so (EALREADY). Its outcome is the socket's error once it can
    // be written.
    pollfd p{fd, POLLOUT, 0};
    // This wait has no time limit of its own. It also ends when the connection fails, so a ready
    // socket alone does not mean success and SO_ERROR decides.
    if (robust_poll(&p, 1, -1) < 0) return -1;
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) return -1;
    if (error == 0) return 0;
    // getsockopt hands the error over as a value, so it is put into errno for the caller to find
    // as after a plain failed connect.
    errno = error;
    return -1;
}

int robust_close(int fd) noexcept {
    // An EINTR reaches the caller as -1 with the descriptor already given up; fill_temp_file, for
    // one, counts that as a failed write.
    return close(fd);
}

}  // namespace ue
