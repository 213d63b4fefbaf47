// The rules of each value, with the messages the command line has always
// given for them.
#include "cli/request_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>

#include "cli/commands.h"
#include "output/text.h"
#include "uptime_engine.h"

namespace uptimectl {

// Checks request values before they are used and reports the first broken rule through
// usage_error, worded after the command line's argument. Text is tested for UTF-8 and then for its
// size, which counts bytes rather than characters. The monitor check builds on the text check,
// while URLs and results have rules of their own.
void refuse_unstorable(const char *what, const std::string &text, std::size_t max_bytes) {
    if (!is_valid_utf8(text)) usage_error(fmt::format("{} is not valid UTF-8", what));
    if (text.size() > max_bytes)
        usage_error(fmt::format("{} has {} bytes; at most {} are kept", what, text.size(), max_bytes));
}

void refuse_unusable_url(const std::string &url) {
    if (!is_valid_utf8(url)) usage_error("URL is not valid UTF-8");
    if (url.size() > MAX_URL_BYTES)
        usage_error(fmt::format("URL has {} bytes; at most {} are kept", url.size(), MAX_URL_BYTES));
    const std::size_t colon = url.find("://");
    // Without "://" the scheme becomes empty and fails the comparison below.
    std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if ((scheme != "http" && scheme != "https") || url.size() == colon + 3)
        usage_error("URL must begin with http:// or https:// and name a host, not '" + url + "'");
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }))
        usage_error("URL must not hold spaces or control characters");
}

void refuse_bad_monitor(const std::string &name, int64_t type, const std::string &target, int64_t interval) {
    refuse_unstorable("NAME", name, MAX_NAME_BYTES);
    if (type != HTTP && type != TCP_PORT && type != DNS && type != PING)
        usage_error(fmt::format("TYPE must be HTTP, TCP_PORT, DNS or PING, not the code {}", type));
    refuse_unstorable("TARGET", target, MAX_TARGET_BYTES);
    if (interval < 1 || interval > INT_MAX)
        usage_error(fmt::format("--interval: {} is not in 1 - {} seconds", interval, INT_MAX));
}

void refuse_bad_result(int64_t status, double latency_ms) {
    if (status < INT32_MIN || status > INT32_MAX)
        usage_error(fmt::format("STATUS {} is not a status code", status));
    // NaN compares false with 0, so the sign test alone would let it through.
    if (!std::isfinite(latency_ms) || latency_ms < 0)
        usage_error("--latency: must be a finite number of milliseconds, 0 or more");
}

}  // namespace uptimectl
