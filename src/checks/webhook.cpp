// Building and posting the status-change event.
#include "checks/webhook.h"

#include <charconv>
#include <new>

#include "checks/curl_handle.h"

namespace ue {

namespace {

// Appends text as JSON string content: the quotation mark, the reverse
// solidus and the control characters escaped, every other byte as it is.
void append_json_string(std::string &out, const char *text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char *p = text; *p != '\0'; p++) {
        const auto byte = static_cast<unsigned char>(*p);
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    const char escape[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0x0F]};
                    out.append(escape, sizeof escape);
                } else {
                    out += static_cast<char>(byte);
                }
        }
    }
    out += '"';
}

// The receiver's answer is never used, and must never reach the host's own
// output: its body is taken and dropped, up to a small amount, after which
// the transfer is ended rather than read on to the time limit.
constexpr std::size_t RESPONSE_BODY_LIMIT = 64 * 1024;

std::size_t drop_response_body(char *, std::size_t size, std::size_t count, void *user) noexcept {
    auto &taken = *static_cast<std::size_t *>(user);
    const std::size_t n = size * count;
    if (n > RESPONSE_BODY_LIMIT - taken) return 0;  // ends the transfer with a write error
    taken += n;
    return n;
}

// std::to_chars never looks at the locale, unlike the printf family.
template <typename... Format>
void append_number(std::string &out, auto value, Format... format) {
    char digits[400];  // the largest double in fixed notation has 309 digits
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, format...);
    if (ec == std::errc{}) out.append(digits, end);
}

}  // namespace

std::string build_status_payload(const char *monitor_id, const char *name, int32_t status, double latency_ms,
                                 int64_t timestamp) {
    std::string out;
    out.reserve(256);
    out += "{\"event\":\"status_change\",\"monitor_id\":";
    append_json_string(out, monitor_id);
    out += ",\"name\":";
    append_json_string(out, name);
    out += ",\"status\":";
    append_number(out, status);
    out += status == 1 ? ",\"status_text\":\"UP\"" : ",\"status_text\":\"DOWN\"";
    out += ",\"latency_ms\":";
    append_number(out, latency_ms, std::chars_format::fixed, 2);
    out += ",\"timestamp\":";
    append_number(out, timestamp);
    out += '}';
    return out;
}

void send_status_webhook(const char *url, const char *monitor_id, const char *name, int32_t status,
                         double latency_ms, int64_t timestamp) noexcept {
    if (url[0] == '\0') return;
    std::string payload;
    try {
        payload = build_status_payload(monitor_id, name, status, latency_ms, timestamp);
    } catch (const std::bad_alloc &) {
        return;  // no memory for the event: it is dropped like any failed delivery
    }
    CurlEasy handle(curl_easy_init());
    if (!handle) return;
    CurlHeaderList headers;
    append_header(headers, "Content-Type: application/json");
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    std::size_t body_taken = 0;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop_response_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body_taken);
    restrict_transfer(h);
    (void)curl_easy_perform(h);  // one attempt; its outcome changes nothing
}

}  // namespace ue
