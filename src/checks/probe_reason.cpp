// The reasons the probes give, from what the system and the resolver report.
#include <netdb.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "checks/probes.h"
#include "core/text.h"

namespace ue {

// The other setters here all end in this one. It overwrites code, detail and text together, so a
// caller with a detail to give, such as status_is_up, must store it after the call.
void set_reason(Reason &reason, int32_t code, const char *text) noexcept {
    reason.code = code;
    reason.detail = 0;
    copy_text(reason.text, sizeof reason.text, text);  // null empties it
}

void set_errno_reason(Reason &reason, int error) noexcept {
    switch (error) {
        case ECONNREFUSED:
            set_reason(reason, REASON_CONNECTION_REFUSED);
            break;
        case ENETUNREACH:
            set_reason(reason, REASON_UNREACHABLE, "network unreachable");
            break;
        case EHOSTUNREACH:
            set_reason(reason, REASON_UNREACHABLE, "host unreachable");
            break;
        case ETIMEDOUT:
            set_reason(reason, REASON_CONNECT_TIMEOUT);
            break;
        default: {
            char text[REASON_TEXT_SIZE];
            // This strerror_r returns the message, which may lie outside the buffer, so the result
            // is used and not text.
            set_reason(reason, REASON_OTHER, strerror_r(error, text, sizeof text));
            break;
        }
    }
}

// For EAI_SYSTEM the cause is read from errno, which must still hold what getaddrinfo left there.
void set_resolver_reason(Reason &reason, int rc) noexcept {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
        set_reason(reason, REASON_NAME_NOT_FOUND);
    else if (rc == EAI_SYSTEM)
        set_errno_reason(reason, errno);
    else
        set_reason(reason, REASON_OTHER, gai_strerror(rc));
}

long limit_ms(const std::optional<double> &seconds, long fallback) noexcept {
    if (!seconds) return fallback;
    const long ms = std::lround(*seconds * 1000.0);
    // 0.0004 s rounds to 0, which libcurl would take as no limit of ours, so the least is 1 ms.
    return ms > 0 ? ms : 1;
}

void format_seconds(double seconds, char (&out)[32]) noexcept {
    std::snprintf(out, sizeof out, "%.3f", seconds);
    // Three decimals guarantee a point where the trimming of zeros stops: 10.000 becomes "10." and
    // then "10", never "1"; 2.500 becomes "2.5".
    char *end = out + std::strlen(out);
    while (end > out && end[-1] == '0') *--end = '\0';
    if (end > out && end[-1] == '.') *--end = '\0';
}

void set_limit_reason(Reason &reason, int32_t code, const char *lead,
                      const std::optional<double> &seconds) noexcept {
    // An unset limit leaves the text empty; 2.5 after "no answer within" gives "no answer within
    // 2.5 s".
    if (!seconds) {
        set_reason(reason, code);
        return;
    }
    char limit[32];
    format_seconds(*seconds, limit);
    char text[REASON_TEXT_SIZE];
    std::snprintf(text, sizeof text, "%s %s s", lead, limit);
    set_reason(reason, code, text);
}

}  // namespace ue
