// poll() with the time left before the deadline guards every read and
// write, so neither end ever waits on a silent or stalled peer for longer.
#include "control/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include "base/robust.h"

namespace uptimectl {
namespace {

// Waits for `events` on fd until the deadline; false when it passed or
// poll failed.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
        // The time left is worked out anew on each round, as one poll lasts at most 60 seconds:
        // with 150 seconds left it polls for 60, 60 and 30. The cap also keeps the value within
        // poll's int. Less than a millisecond rounds down to zero and counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int ready = ue::robust_poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        // A hangup or socket error also makes poll return a positive count; the recv or send that
        // follows finds out which it was.
        if (ready > 0) return true;
        if (ready < 0) return false;
    }
}

}  // namespace

ReadEnd read_message(int fd, std::string &out, std::size_t limit,
                     std::chrono::steady_clock::time_point deadline) {
    char buffer[65536];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline)) return ReadEnd::deadline;
        // Readiness may be gone by the time of the call, and a blocking recv would then wait past
        // the deadline.
        const ssize_t got = ue::robust_recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return ReadEnd::failed;
        }
        if (got == 0) return ReadEnd::closed;
        const std::string_view part(buffer, static_cast<std::size_t>(got));
        const std::size_t newline = part.find('\n');
        // Without a newline the whole part is taken. Bytes after a newline are discarded, which
        // suits one message in each direction. A message of exactly the limit still passes.
        out.append(part.substr(0, newline));
        if (out.size() > limit) return ReadEnd::too_large;
        if (newline != std::string_view::npos) return ReadEnd::line;
    }
}

bool write_message(int fd, const std::string &data, std::chrono::steady_clock::time_point deadline) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_for(fd, POLLOUT, deadline)) return false;
        const ssize_t sent =
            ue::robust_send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        // The socket may take only part of the data, so the next round goes on from there.
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<uid_t> peer_uid(int fd) noexcept {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

}  // namespace uptimectl
