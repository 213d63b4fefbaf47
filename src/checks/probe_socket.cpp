// The resolver and socket probes: a TCP connect to the first address of a
// host and port, and a name lookup.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/owners.h"
#include "base/robust.h"
#include "checks/probes.h"
#include "core/text.h"
#include "uptime_engine.h"

namespace ue {

namespace {

constexpr long CONNECT_WAIT_MS = 3000;
// The limit of connect and TLS handshake together when "timeout" is unset.
constexpr double DEFAULT_TLS_TIMEOUT_S = 5.0;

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

// Waits up to wait_ms for a connect in progress to finish; a signal does
// not cut the wait short. 0 when the socket became writable with no pending
// error, else the error (ETIMEDOUT when the wait ran out).
int wait_connected(int fd, int wait_ms) noexcept {
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = robust_poll(&pfd, 1, wait_ms);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    int32_t error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error == 0 && (pfd.revents & POLLOUT) == 0) return ECONNABORTED;
    return error;
}

}  // namespace

void check_tcp(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
               Reason &reason, CertSeen *seen) noexcept {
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
    // The connect gets its own wait, cut to what the whole check has left.
    long wait_ms = limit_ms(options.connect_timeout, CONNECT_WAIT_MS);
    const std::optional<double> *limit = &options.connect_timeout;
    if (options.timeout) {
        const long left = limit_ms(options.timeout, 0) - std::lround(monotonic_ms() - start);
        if (left <= 0) {
            latency_ms = elapsed_ms(start, monotonic_ms());
            set_limit_reason(reason, REASON_TIMEOUT, "no address within", options.timeout);
            return;
        }
        if (left < wait_ms) {
            wait_ms = left;
            limit = &options.timeout;
        }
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
        error = errno == EINPROGRESS ? wait_connected(sock.get(), static_cast<int>(wait_ms)) : errno;
    const double end = monotonic_ms();

    latency_ms = elapsed_ms(start, end);
    status = error == 0 ? STATUS_UP : STATUS_DOWN;
    if (error == 0)
        set_reason(reason, REASON_OK);
    else if (error == ETIMEDOUT && limit->has_value())
        set_limit_reason(reason, REASON_CONNECT_TIMEOUT, "no connection within", *limit);
    else
        set_errno_reason(reason, error);
    if (error != 0 || !options.tls.tls.value_or(false)) return;

    // The handshake has what the whole check's limit leaves.
    const double limit_s = options.timeout.value_or(DEFAULT_TLS_TIMEOUT_S);
    const long left_ms = std::lround(limit_s * 1000.0 - (monotonic_ms() - start));
    const CertPolicy policy{options.http.tls_verify.value_or(true),
                            options.http.ca_file ? options.http.ca_file->c_str() : "",
                            options.tls.cert_expiry_down.value_or(0.0)};
    CertSeen cert;
    tls_handshake(sock.get(), host, policy, static_cast<int>(std::max(left_ms, 1L)), limit_s, status, reason,
                  cert);
    latency_ms = elapsed_ms(start, monotonic_ms());
    if (seen != nullptr) *seen = cert;
    judge_cert_expiry(cert, static_cast<int64_t>(std::time(nullptr)), policy.down_within, status, reason);
}

void check_dns(const char *host, const CheckOptions &options, int32_t &status, double &latency_ms,
               Reason &reason) noexcept {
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
    latency_ms = elapsed_ms(start, end);
    if (options.timeout && latency_ms > *options.timeout * 1000.0) {
        set_limit_reason(reason, REASON_TIMEOUT, "no answer within", options.timeout);
        return;
    }
    status = STATUS_UP;
    set_reason(reason, REASON_OK);
}

}  // namespace ue
