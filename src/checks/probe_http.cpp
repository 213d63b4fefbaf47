// The HTTP probe: one GET through libcurl, redirects followed, body discarded.
#include <cstring>

#include "checks/curl_handle.h"
#include "checks/probes.h"
#include "core/text.h"

namespace ue {

namespace {

// The body sink: takes every byte and keeps none.
std::size_t curl_discard_cb(char *, std::size_t size, std::size_t count, void *) noexcept {
    return size * count;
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

void check_http(const char *target, int32_t &status, double &latency_ms) noexcept {
    char url[PROBE_URL_SIZE];
    form_probe_url(target, url);
    CurlEasy handle(curl_easy_init());
    if (!handle) return;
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

    const double start = monotonic_ms();
    const CURLcode result = curl_easy_perform(h);
    const double end = monotonic_ms();
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

    latency_ms = elapsed_ms(start, end);
    status = result == CURLE_OK && code >= 200 && code <= 399 ? STATUS_UP : STATUS_DOWN;
}

}  // namespace ue
