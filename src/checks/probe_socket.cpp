// The resolver and socket probes: a TCP connect to the first address of a
// host and port, and a name lookup.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/owners.h"
#include "base/robust.h"
#include "checks/probes.h"
#include "core/text.h"
#include "uptime_engine.h"

namespace ue {

namespace {

constexpr int CONNECT_WAIT_MS = 3000;

// Splits at the last colon; without one the port is 80. Nothing is trimmed:
// brackets stay, and an empty host stays an empty text.
void split_host_port(const char *target, char (&host)[256], char (&port)[16]) noexcept {
    const char *colon = std::strrchr(target, ':');
    if (colon == nullptr) {
        copy_text(host, sizeof host, target);
        std::memcpy(port, "80", 3);
        return;
    }
    copy_text(host, sizeof host, target, static_cast<std::size_t>(colon - target));
    copy_text(port, sizeof port, colon + 1);
}

addrinfo stream_hints() noexcept {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// Waits for a connect in progress to finish within what is left of the
// connect wait; a signal does not cut the wait short. 0 when the socket
// became writable with no pending error, else the error (ETIMEDOUT when the
// wait ran out).
int wait_connected(int fd) noexcept {
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = robust_poll(&pfd, 1, CONNECT_WAIT_MS);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int32_t error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error == 0 && (pfd.revents & POLLOUT) == 0) return ECONNABORTED;
    return error;
}

}  // namespace

void check_tcp(const char *target, int32_t &status, double &latency_ms, Reason &reason) noexcept {
    CertSeen seen;
    check_tcp(target, TlsCheck{}, status, latency_ms, reason, seen);
}

void check_tcp(const char *target, const TlsCheck &tls, int32_t &status, double &latency_ms, Reason &reason,
               CertSeen &seen) noexcept {
    char host[256];
    char port[16];
    split_host_port(target, host, port);
    const addrinfo hints = stream_hints();

    const double start = monotonic_ms();
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, port, &hints, &found);
    AddrInfoList list(found);
    if (rc != 0 || !list) {
        set_resolver_reason(reason, rc != 0 ? rc : EAI_NONAME);
        return;
    }
    const addrinfo &first = *list;  // later addresses are never tried
    OwnedFd sock(
        socket(first.ai_family, first.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
    if (!sock) {
        set_errno_reason(reason, errno);
        return;
    }

    int error = 0;
    if (connect(sock.get(), first.ai_addr, first.ai_addrlen) != 0)
        error = errno == EINPROGRESS ? wait_connected(sock.get()) : errno;
    if (error != 0 || !tls.tcp_tls) {
        latency_ms = elapsed_ms(start, monotonic_ms());
        status = error == 0 ? STATUS_UP : STATUS_DOWN;
        if (error == 0)
            set_reason(reason, REASON_OK);
        else
            set_errno_reason(reason, error);
        return;
    }
    const int left_ms = tls.total_ms - static_cast<int>(elapsed_ms(start, monotonic_ms()));
    tls_handshake(sock.get(), host, tls.policy, left_ms > 0 ? left_ms : 1, status, reason, seen);
    latency_ms = elapsed_ms(start, monotonic_ms());
    judge_cert_expiry(seen, static_cast<int64_t>(std::time(nullptr)), tls.policy.down_within, status, reason);
}

void check_dns(const char *host, int32_t &status, double &latency_ms, Reason &reason) noexcept {
    status = STATUS_DOWN;
    latency_ms = 0.0;
    const addrinfo hints = stream_hints();
    const double start = monotonic_ms();
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &found);
    const double end = monotonic_ms();
    AddrInfoList list(found);
    if (rc != 0 || !list) {
        set_resolver_reason(reason, rc != 0 ? rc : EAI_NONAME);
        return;
    }
    status = STATUS_UP;
    latency_ms = elapsed_ms(start, end);
    set_reason(reason, REASON_OK);
}

}  // namespace ue
