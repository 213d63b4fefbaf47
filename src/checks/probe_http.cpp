// The HTTP probe: one GET through libcurl, redirects followed, body discarded.
#include <cstring>
#include <ctime>

#include "checks/curl_handle.h"
#include "checks/probes.h"
#include "core/text.h"

namespace ue {

namespace {

// The body sink: takes every byte and keeps none.
std::size_t curl_discard_cb(char *, std::size_t size, std::size_t count, void *) noexcept {
    return size * count;
}

// Drops the transfer library's lead-in, so the TLS library's own words remain.
const char *tls_text(const char *error) noexcept {
    constexpr char lead_in[] = "SSL certificate problem: ";
    if (std::strncmp(error, lead_in, sizeof lead_in - 1) == 0) return error + sizeof lead_in - 1;
    return error[0] != '\0' ? error : nullptr;
}

// Why a transfer that ended with result gave no up answer.
void set_transfer_reason(CURL *h, CURLcode result, const char *error, Reason &reason) noexcept {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            set_reason(reason, REASON_NAME_NOT_FOUND);
            return;
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
            if (os_errno != 0) {
                set_errno_reason(reason, static_cast<int>(os_errno));
                return;
            }
            break;
        }
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected_us = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
            set_reason(reason, connected_us > 0 ? REASON_TIMEOUT : REASON_CONNECT_TIMEOUT);
            return;
        }
        case CURLE_TOO_MANY_REDIRECTS:
            set_reason(reason, REASON_REDIRECT_LIMIT);
            return;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
            set_reason(reason, REASON_TLS_ERROR,
                       tls_text(error[0] != '\0' ? error : curl_easy_strerror(result)));
            return;
        default:
            break;
    }
    set_reason(reason, REASON_OTHER, error[0] != '\0' ? error : curl_easy_strerror(result));
}

}  // namespace

void form_probe_url(const char *target, char (&url)[PROBE_URL_SIZE]) noexcept {
    const bool has_scheme =
        std::strncmp(target, "http://", 7) == 0 || std::strncmp(target, "https://", 8) == 0;
    std::size_t at = 0;
    if (!has_scheme) {
        std::memcpy(url, "http://", 7);
        at = 7;
    }
    copy_text(url + at, sizeof url - at, target);  // a target of up to 511 bytes is never cut
}

void check_http(const char *target, int32_t &status, double &latency_ms, Reason &reason) noexcept {
    CertSeen seen;
    check_http(target, CertPolicy{}, status, latency_ms, reason, seen);
}

void check_http(const char *target, const CertPolicy &policy, int32_t &status, double &latency_ms,
                Reason &reason, CertSeen &seen) noexcept {
    char url[PROBE_URL_SIZE];
    form_probe_url(target, url);
    CurlEasy handle(curl_easy_init());
    if (!handle) {
        set_reason(reason, REASON_OTHER, "out of memory");
        return;
    }
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_discard_cb);
    restrict_transfer(h);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    if (!policy.verify) {
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (policy.ca_file[0] != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, policy.ca_file);
    CurlCertWatch watch;
    watch.install(h);

    const double start = monotonic_ms();
    const CURLcode result = curl_easy_perform(h);
    const double end = monotonic_ms();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

    latency_ms = elapsed_ms(start, end);
    status = result == CURLE_OK && code >= 200 && code <= 399 ? STATUS_UP : STATUS_DOWN;
    if (status == STATUS_UP) {
        set_reason(reason, REASON_OK);
    } else if (result == CURLE_OK) {
        set_reason(reason, REASON_HTTP_STATUS);
        reason.detail = static_cast<int32_t>(code);
    } else {
        set_transfer_reason(h, result, error, reason);
    }
    seen = watch.seen(h, result);
    judge_cert_expiry(seen, static_cast<int64_t>(std::time(nullptr)), policy.down_within, status, reason);
}

}  // namespace ue
