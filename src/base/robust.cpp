// The interrupted-call retries (see robust.h).
#include "base/robust.h"

#include <fcntl.h>
#include <sys/file.h>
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
    do result = call();
    while (result < 0 && errno == EINTR);
    return result;
}

int64_t monotonic_ns() noexcept {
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
    return retry_interrupted([&] { return flock(fd, operation); });
}

pid_t robust_waitpid(pid_t pid, int *wstatus, int options) noexcept {
    return retry_interrupted([&] { return waitpid(pid, wstatus, options); });
}

int robust_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept {
    const int64_t deadline = monotonic_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    int wait_ms = timeout_ms;
    return retry_interrupted([&] {
        const int ready = poll(fds, count, wait_ms);
        if (ready < 0) {
            const int64_t left = deadline - monotonic_ns();
            wait_ms = left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0;
        }
        return ready;
    });
}

int robust_close(int fd) noexcept {
    return close(fd);
}

}  // namespace ue
