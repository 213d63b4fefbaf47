// Certificate expiry: read from the TLS library at the connection the check
// makes, and judged against the monitor's limit.
#include "checks/tls_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/owners.h"
#include "base/robust.h"
#include "checks/probes.h"
#include "checks/trust_store.h"

namespace ue {

namespace {

using SslCtx = Owner<PointerTraits<SSL_CTX, SSL_CTX_free>>;
using SslSession = Owner<PointerTraits<SSL, SSL_free>>;

// Unix seconds of the certificate's notAfter; 0 when it cannot be read.
int64_t not_after_of(const X509 *cert) noexcept {
    const ASN1_TIME *end = cert != nullptr ? X509_get0_notAfter(cert) : nullptr;
    std::tm tm{};
    if (end == nullptr || ASN1_TIME_to_tm(end, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

// The slot of an SSL_CTX that points to the watch of the transfer it serves.
int watch_slot() noexcept {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
}

// Verification callback of a watched connection: notes the leaf and the
// first failure, and leaves the verdict as the library reached it.
int watch_verify(int preverify_ok, X509_STORE_CTX *store) noexcept {
    auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    SSL_CTX *ctx = ssl != nullptr ? SSL_get_SSL_CTX(ssl) : nullptr;
    auto *watch =
        ctx != nullptr ? static_cast<CurlCertWatch *>(SSL_CTX_get_ex_data(ctx, watch_slot())) : nullptr;
    if (watch != nullptr)
        watch->note(not_after_of(X509_STORE_CTX_get0_cert(store)),
                    preverify_ok != 0 ? X509_V_OK : X509_STORE_CTX_get_error(store),
                    X509_STORE_CTX_get_error_depth(store) == 0);
    return preverify_ok;
}

// Gives the connection the shared store to verify its peer with.
bool set_verify_store(SSL *ssl, X509_STORE *store) noexcept {
    // SSL_set1_verify_cert_store, without the macro's C cast.
    return SSL_ctrl(ssl, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, store) == 1;
}

// Called by the transfer library with each new connection's context, after
// its own settings, before the handshake.
CURLcode watch_context(CURL *, void *context, void *data) noexcept {
    auto *ctx = static_cast<SSL_CTX *>(context);
    auto *watch = static_cast<CurlCertWatch *>(data);
    if (!watch->trust(ctx)) return CURLE_SSL_CACERT_BADFILE;
    if (watch_slot() < 0 || SSL_CTX_set_ex_data(ctx, watch_slot(), watch) != 1) return CURLE_OK;
    SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), watch_verify);
    return CURLE_OK;
}

void add_count(char (&text)[REASON_TEXT_SIZE], const char *lead, int64_t count, const char *unit,
               const char *tail) noexcept {
    std::snprintf(text, sizeof text, "certificate %s %" PRId64 " %s%s%s", lead, count, unit,
                  count == 1 ? "" : "s", tail);
}

// The process's context for the handshakes of TCP checks, made once and
// shared (the library makes its use thread-safe); each connection brings
// the trust store of its own monitor.
SSL_CTX *client_context() noexcept {
    static SslCtx shared;
    static std::once_flag made;
    std::call_once(made, [] { shared.reset(SSL_CTX_new(TLS_client_method())); });
    return shared.get();
}

// The library's own words for the latest failure in this thread's queue,
// or fallback; the queue is emptied.
void set_library_reason(Reason &reason, const char *fallback) noexcept {
    const unsigned long code = ERR_peek_last_error();
    const char *text = code != 0 ? ERR_reason_error_string(code) : nullptr;
    set_reason(reason, REASON_TLS_ERROR, text != nullptr ? text : fallback);
    ERR_clear_error();
}

// Writes of the socket BIO, but with MSG_NOSIGNAL: a peer gone before the
// handshake's last write must give EPIPE, never a SIGPIPE that ends the host.
int write_without_sigpipe(BIO *bio, const char *data, int len) noexcept {
    int fd = -1;
    BIO_get_fd(bio, &fd);
    errno = 0;
    const ssize_t n = robust_send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

// The socket BIO's method with that write; made once, never freed.
const BIO_METHOD *socket_method_without_sigpipe() noexcept {
    static BIO_METHOD *method = [] {
        const BIO_METHOD *base = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, write_without_sigpipe);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

// Gives ssl a BIO on fd that the caller keeps owning; false when memory runs out.
bool attach_socket(SSL *ssl, int fd) noexcept {
    const BIO_METHOD *method = socket_method_without_sigpipe();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return false;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

bool is_address(const char *host) noexcept {
    unsigned char bytes[16];
    return inet_pton(AF_INET, host, bytes) == 1 || inet_pton(AF_INET6, host, bytes) == 1;
}

// Drives SSL_connect on a non-blocking socket until it finishes, fails or
// the wait runs out. 1 done, 0 failed (reason set), -1 timed out.
int drive_handshake(SSL *ssl, int fd, int wait_ms, Reason &reason) noexcept {
    const double deadline = monotonic_ms() + wait_ms;
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_connect(ssl);
        if (rc == 1) return 1;
        const int error = SSL_get_error(ssl, rc);
        short events;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
            if (errno != 0)
                set_errno_reason(reason, errno);
            else
                set_reason(reason, REASON_TLS_ERROR, "connection closed during the TLS handshake");
            return 0;
        } else {
            set_library_reason(reason, "TLS handshake failed");
            return 0;
        }
        const double left = deadline - monotonic_ms();
        if (left <= 0) return -1;
        pollfd pfd{fd, events, 0};
        const int ready = robust_poll(&pfd, 1, static_cast<int>(left) + 1);
        if (ready < 0) {
            set_errno_reason(reason, errno);
            return 0;
        }
        if (ready == 0) return -1;
    }
}

}  // namespace

void cert_expiry_text(int64_t not_after, int64_t now, char (&text)[REASON_TEXT_SIZE]) noexcept {
    const int64_t left = not_after - now;
    const int64_t span = left < 0 ? -left : left;
    const bool expired = left <= 0;
    if (expired && span < 60) {
        std::snprintf(text, sizeof text, "certificate expired just now");
        return;
    }
    const char *lead = expired ? "expired" : "expires in";
    const char *tail = expired ? " ago" : "";
    // Rounded to the nearest unit, so a certificate made to last three days
    // reads "3 days" the moment after it was made.
    if (span >= 2 * SECONDS_PER_DAY)
        add_count(text, lead, (span + SECONDS_PER_DAY / 2) / SECONDS_PER_DAY, "day", tail);
    else if (span >= 2 * 3600)
        add_count(text, lead, (span + 1800) / 3600, "hour", tail);
    else
        add_count(text, lead, span < 60 ? 1 : (span + 30) / 60, "minute", tail);
}

void judge_cert_expiry(const CertSeen &seen, int64_t now, double down_within, int32_t &status,
                       Reason &reason) noexcept {
    if (seen.not_after == 0) return;
    const bool inside = static_cast<double>(seen.not_after - now) <= down_within;
    if (!seen.leaf_expired_only && !(status == STATUS_UP && inside)) return;
    char text[REASON_TEXT_SIZE];
    cert_expiry_text(seen.not_after, now, text);
    status = STATUS_DOWN;
    set_reason(reason, REASON_CERT_EXPIRING, text);
}

bool CurlCertWatch::install(CURL *handle, bool verify, const char *ca_file) noexcept {
    verify_ = verify;
    ca_file_ = ca_file;
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, watch_context) != CURLE_OK ||
        curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, this) != CURLE_OK) {
        if (ca_file[0] != '\0') curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file);
        return false;
    }
    // The shared store takes the place of the library's own loading of
    // the same authorities for every connection.
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    return true;
}

bool CurlCertWatch::trust(SSL_CTX *ctx) noexcept {
    if (!verify_) return true;
    TrustStoreRef store = trust_store(ca_file_);
    if (!store) {
        unreadable_ca_file_ = true;
        return false;
    }
    // The library flags the context's own store, which it fills after this
    // call and which now stays empty; the shared store is never written per
    // connection, so the context's parameters carry the same flags.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx),
                                X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    // SSL_CTX_set1_verify_cert_store, without the macro's C cast.
    return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, store.get()) == 1;
}

void CurlCertWatch::note(int64_t not_after, int first_error, bool at_leaf) noexcept {
    if (not_after != 0 && (seen_.not_after == 0 || not_after < seen_.not_after)) seen_.not_after = not_after;
    if (first_error_ == 0 && first_error != X509_V_OK) {
        first_error_ = first_error;
        seen_.leaf_expired_only = at_leaf && first_error == X509_V_ERR_CERT_HAS_EXPIRED;
    }
}

CertSeen CurlCertWatch::seen(CURL *handle, CURLcode result) const noexcept {
    CertSeen out = seen_;
    long verify_result = X509_V_OK;
    curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify_result);
    // The transfer must have failed for the expiry itself, not for the name
    // or anything the library checks after the chain.
    out.leaf_expired_only = seen_.leaf_expired_only && result == CURLE_PEER_FAILED_VERIFICATION &&
                            verify_result == X509_V_ERR_CERT_HAS_EXPIRED;
    return out;
}

void tls_handshake(int fd, const char *host, const CertPolicy &policy, int wait_ms, double limit_s,
                   int32_t &status, Reason &reason, CertSeen &seen) noexcept {
    status = STATUS_DOWN;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        set_errno_reason(reason, errno);
        return;
    }
    // A CA file is read even unverified, so that a wrong path shows.
    TrustStoreRef store;
    if (policy.verify || policy.ca_file[0] != '\0') {
        store = trust_store(policy.ca_file);
        if (!store) {
            set_reason(reason, policy.ca_file[0] != '\0' ? REASON_TLS_ERROR : REASON_OTHER,
                       policy.ca_file[0] != '\0' ? "CA file cannot be read" : "out of memory");
            return;
        }
    }
    SSL_CTX *ctx = client_context();
    SslSession ssl(ctx != nullptr ? SSL_new(ctx) : nullptr);
    if (!ssl || !attach_socket(ssl.get(), fd) || (store && !set_verify_store(ssl.get(), store.get()))) {
        set_library_reason(reason, "out of memory");
        return;
    }
    // The verdict is read after the handshake, so that a failed
    // verification still shows the certificate.
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
    if (is_address(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host);
    } else if (host[0] != '\0') {
        // SSL_set_tlsext_host_name, without the macro's C cast.
        SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(host));
        SSL_set1_host(ssl.get(), host);
    }

    const int done = drive_handshake(ssl.get(), fd, wait_ms, reason);
    if (done < 0) {
        char text[REASON_TEXT_SIZE];
        std::snprintf(text, sizeof text, "no TLS handshake within %g s", limit_s);
        set_reason(reason, REASON_TIMEOUT, text);
        return;
    }
    if (done == 0) return;
    seen.not_after = not_after_of(SSL_get0_peer_certificate(ssl.get()));
    const long verdict = policy.verify ? SSL_get_verify_result(ssl.get()) : X509_V_OK;
    // An expired authority above a leaf still in date is a chain fault.
    seen.leaf_expired_only = verdict == X509_V_ERR_CERT_HAS_EXPIRED && seen.not_after != 0 &&
                             seen.not_after < static_cast<int64_t>(std::time(nullptr));
    (void)SSL_shutdown(ssl.get());  // one close notice, not waited for
    ERR_clear_error();
    if (verdict != X509_V_OK) {
        // judge_cert_expiry gives an expired leaf its own reason.
        set_reason(reason, REASON_TLS_ERROR, X509_verify_cert_error_string(verdict));
        return;
    }
    status = STATUS_UP;
    set_reason(reason, REASON_OK);
}

}  // namespace ue
