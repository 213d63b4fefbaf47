// System calls that a signal may interrupt, each retried here and nowhere
// else: a call that fails with EINTR is made again with the same arguments
// (poll with what is left of its wait), so a caller only ever sees a real
// result or a real failure. Each returns what the system call returns, with
// errno set by the last attempt. Never throws.
#ifndef UPTIME_BASE_ROBUST_H
#define UPTIME_BASE_ROBUST_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace ue {

int robust_open(const char *path, int flags, mode_t mode = 0) noexcept;
int robust_openat(int dir_fd, const char *path, int flags, mode_t mode = 0) noexcept;

// One read or write each: a short transfer is returned as it is (whole
// transfers are in base/fd_io.h).
ssize_t robust_read(int fd, void *data, std::size_t len) noexcept;
ssize_t robust_readv(int fd, const iovec *parts, int part_count) noexcept;
ssize_t robust_writev(int fd, const iovec *parts, int part_count) noexcept;
ssize_t robust_pread(int fd, void *data, std::size_t len, off_t offset) noexcept;
ssize_t robust_pwrite(int fd, const void *data, std::size_t len, off_t offset) noexcept;

int robust_fsync(int fd) noexcept;
int robust_flock(int fd, int operation) noexcept;
pid_t robust_waitpid(pid_t pid, int *wstatus, int options) noexcept;

// The socket calls; connect, once interrupted, waits for the connection the
// kernel goes on making and returns its outcome.
ssize_t robust_recv(int fd, void *data, std::size_t len, int flags) noexcept;
ssize_t robust_send(int fd, const void *data, std::size_t len, int flags) noexcept;
int robust_connect(int fd, const sockaddr *address, socklen_t length) noexcept;

// Waits up to timeout_ms in all (without end when it is negative), however often a signal interrupts the
// wait: each retry waits only for what is left (rounded up to whole milliseconds).
int robust_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept;

// Closes fd once and never again: on Linux the descriptor is gone even when
// close fails with EINTR, and a retry could close another thread's new one.
int robust_close(int fd) noexcept;

}  // namespace ue

#endif  // UPTIME_BASE_ROBUST_H
