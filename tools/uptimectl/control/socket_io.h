// Unix stream socket helpers shared by the daemon and its clients: bounded
// reads and writes with a deadline, and the peer's user.
#ifndef UPTIMECTL_CONTROL_SOCKET_IO_H
#define UPTIMECTL_CONTROL_SOCKET_IO_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/owners.h"

namespace uptimectl {

enum class ReadEnd { line, closed, too_large, deadline, failed };

// Reads from `fd` into `out` until a newline (kept out of `out`), the end of
// the stream, more than `limit` bytes, the deadline or a failure. Never
// throws for a socket error; EINTR is retried.
ReadEnd read_message(int fd, std::string &out, std::size_t limit,
                     std::chrono::steady_clock::time_point deadline);

// Writes all of `data` to the socket without raising SIGPIPE; false when
// the peer left, the deadline passed or the socket failed.
bool write_message(int fd, const std::string &data, std::chrono::steady_clock::time_point deadline) noexcept;

// The user id of the process at the other end of a Unix socket, or nothing.
std::optional<uid_t> peer_uid(int fd) noexcept;

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_SOCKET_IO_H
