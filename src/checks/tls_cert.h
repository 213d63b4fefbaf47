// The certificate side of a check: the leaf certificate's expiry, read from
// the connection the check makes anyway (an HTTPS transfer, or a TLS
// handshake on the socket of a TCP check), and the judgement of a result by
// how soon that certificate expires.
#ifndef UPTIME_CHECKS_TLS_CERT_H
#define UPTIME_CHECKS_TLS_CERT_H

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdint>

#include "core/state.h"

namespace ue {

// What a check learned of the certificates it was shown. not_after is the
// leaf's notAfter in Unix seconds, 0 when no certificate was seen; with
// several connections (redirects), the soonest. leaf_expired_only is true
// when verification of the soonest-expiring leaf failed first, and only,
// because it has expired.
struct CertSeen {
    int64_t not_after = 0;
    bool leaf_expired_only = false;
};

// How the check treats the certificate: verification on or off, the CA
// file that replaces the system's trust (empty for the system's), and how
// long before expiry (seconds; 0: only an expired one) the result is down.
struct CertPolicy {
    bool verify = true;
    const char *ca_file = "";
    double down_within = 0.0;
};

// The text of an expiry as seen at now: "certificate expires in 9 days",
// "certificate expired 3 days ago" (hours below two days, minutes below two
// hours, "certificate expired just now" within a minute).
void cert_expiry_text(int64_t not_after, int64_t now, char (&text)[REASON_TEXT_SIZE]) noexcept;

// Turns an up result down with REASON_CERT_EXPIRING and the expiry's text
// when the certificate expires within policy.down_within seconds of now (an
// expired one always does). Leaves every other result, and a result with
// no certificate seen (not_after 0), as it is.
void judge_cert_expiry(const CertSeen &seen, int64_t now, double down_within, int32_t &status,
                       Reason &reason) noexcept;

// Watches every TLS connection of one transfer for its leaf certificate,
// through the TLS library's verification callback, so nothing is fetched
// or connected twice, and gives each connection the process's shared trust
// store (trust_store.h) so that no connection parses it again. Lives as
// long as the transfer; install() before curl_easy_perform, with the
// verification and the CA file ("" for the system's; kept by the caller).
// False when the transfer library's TLS backend offers no such hook (then
// no certificate is seen, and the library loads the CA file itself).
class CurlCertWatch {
public:
    bool install(CURL *handle, bool verify, const char *ca_file) noexcept;
    // After the transfer: what was seen, and whether the transfer failed
    // only because the leaf had expired (result and the handle's
    // verification result tell).
    CertSeen seen(CURL *handle, CURLcode result) const noexcept;
    // Whether a connection found the CA file unreadable, or without a
    // certificate (the transfer then failed with CURLE_SSL_CACERT_BADFILE).
    bool unreadable_ca_file() const noexcept { return unreadable_ca_file_; }
    // Called by the TLS library for each connection's certificates.
    void note(int64_t not_after, int first_error, bool at_leaf) noexcept;
    // Called with each connection's context: false when its trust cannot
    // be had.
    bool trust(SSL_CTX *ctx) noexcept;

private:
    CertSeen seen_;
    int first_error_ = 0;
    bool verify_ = true;
    const char *ca_file_ = "";
    bool unreadable_ca_file_ = false;
};

// A TLS handshake on a connected socket (any blocking mode; it is made
// non-blocking) within wait_ms: SNI is host when it is a name, the
// verification is policy's against host (name or address). On success the
// result is up with REASON_OK and seen holds the leaf's expiry. Else down
// with REASON_TLS_ERROR and the library's text (an expired leaf alone
// included: judge_cert_expiry gives it its own reason), or REASON_TIMEOUT
// "no TLS handshake within <limit_s> s" when the wait ran out. The socket
// is left open; the session is closed with a notice.
void tls_handshake(int fd, const char *host, const CertPolicy &policy, int wait_ms, double limit_s,
                   int32_t &status, Reason &reason, CertSeen &seen) noexcept;

}  // namespace ue

#endif  // UPTIME_CHECKS_TLS_CERT_H
