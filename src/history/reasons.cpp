// Each heartbeat's reason: its entry in the reasons ring, the table of texts
// the entries name, and the names and texts of the codes.
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "history/history.h"

namespace ue {

namespace {

// FNV-1a over the text; never 0, which marks an entry without a text.
uint32_t text_hash(const char *text, std::size_t len) noexcept {
    uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < len; i++) {
        hash ^= static_cast<unsigned char>(text[i]);
        hash *= 16777619u;
    }
    return hash != 0 ? hash : 1;
}

struct CodeInfo {
    const char *name;
    const char *text;
};

// Indexed by code; the HTTP code's text is formed from its detail.
constexpr CodeInfo CODES[] = {
    {"unknown", "reason not known"},
    {"ok", "ok"},
    {"recorded", "recorded by the host"},
    {"http_status", "HTTP status outside 200-399"},
    {"connection_refused", "connection refused"},
    {"connect_timeout", "no connection within 3 s"},
    {"timeout", "no answer within 5 s"},
    {"name_not_found", "name not found"},
    {"tls_error", "TLS error"},
    {"ping_no_reply", "no reply to ping"},
    {"probe_failed", "ping could not run; name resolution decided"},
    {"redirect_limit", "more than 5 redirects"},
    {"unreachable", "network unreachable"},
    {"other", "check failed"},
    {"slow", "slower than its limit"},
    {"status_unexpected", "HTTP status not expected"},
    {"body_mismatch", "body not as expected"},
    {"cert_expiring", "certificate expires soon"},
    {"dns_mismatch", "DNS answers not as expected"},
};
constexpr int32_t CODE_COUNT = static_cast<int32_t>(sizeof CODES / sizeof CODES[0]);
static_assert(CODE_COUNT == REASON_DNS_MISMATCH + 1, "every code has a name and a text");

// The code's own text; for an HTTP code, "HTTP " and the number.
void code_text(int32_t code, uint16_t detail, char *out) noexcept {
    if (code == REASON_HTTP_STATUS)
        std::snprintf(out, REASON_TEXT_SIZE, "HTTP %u", static_cast<unsigned>(detail));
    else
        copy_text(out, REASON_TEXT_SIZE,
                  code >= 0 && code < CODE_COUNT ? CODES[code].text : "reason code without a name");
}

}  // namespace

void store_reason(Monitor &monitor, int slot, const Reason &reason) noexcept {
    ReasonEntry &entry = monitor.reasons[slot];
    const Heartbeat &hb = monitor.heartbeats[slot];
    entry.time = hb.time;
    entry.status = hb.status;
    entry.code = static_cast<uint8_t>(reason.code & 0xFF);
    entry.detail = static_cast<uint16_t>(reason.detail & 0xFFFF);
    entry.text_hash = 0;
    const std::size_t len = strnlen(reason.text, sizeof reason.text - 1);
    if (len == 0 || !is_valid_utf8(reason.text, len)) return;
    entry.text_hash = text_hash(reason.text, len);
    ReasonText &kept = monitor.reason_texts[entry.text_hash % REASON_TEXT_SLOTS];
    kept.length = static_cast<uint8_t>(len);
    std::memcpy(kept.bytes, reason.text, len);
}

int32_t reason_of(const Monitor &monitor, int slot, char (&text)[REASON_TEXT_SIZE]) noexcept {
    const ReasonEntry &entry = monitor.reasons[slot];
    const Heartbeat &hb = monitor.heartbeats[slot];
    const int32_t code = entry.time == hb.time && entry.status == hb.status
                             ? static_cast<int32_t>(entry.code)
                             : static_cast<int32_t>(REASON_UNKNOWN);
    if (code != REASON_UNKNOWN && entry.text_hash != 0) {
        const ReasonText &kept = monitor.reason_texts[entry.text_hash % REASON_TEXT_SLOTS];
        const std::size_t len = kept.length < sizeof kept.bytes ? kept.length : 0;
        // A text of a loaded file is used only when it is still the one named.
        if (len != 0 && text_hash(kept.bytes, len) == entry.text_hash && is_valid_utf8(kept.bytes, len)) {
            std::memcpy(text, kept.bytes, len);
            text[len] = '\0';
            return code;
        }
    }
    code_text(code, entry.detail, text);
    return code;
}

void reason_text(const Reason &reason, char *out) noexcept {
    const std::size_t len = strnlen(reason.text, sizeof reason.text - 1);
    if (len != 0 && is_valid_utf8(reason.text, len)) {
        std::memcpy(out, reason.text, len);
        out[len] = '\0';
        return;
    }
    code_text(reason.code & 0xFF, static_cast<uint16_t>(reason.detail & 0xFFFF), out);
}

const char *reason_name(int32_t code) noexcept {
    return code >= 0 && code < CODE_COUNT ? CODES[code].name : "unknown";
}

}  // namespace ue
