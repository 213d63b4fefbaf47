// The reasons the probes give, from what the system and the resolver report.
#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "checks/probes.h"
#include "core/text.h"

namespace ue {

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
            set_reason(reason, REASON_OTHER, strerror_r(error, text, sizeof text));
            break;
        }
    }
}

void set_resolver_reason(Reason &reason, int rc) noexcept {
    if (rc == EAI_NONAME || rc == EAI_NODATA)
        set_reason(reason, REASON_NAME_NOT_FOUND);
    else if (rc == EAI_SYSTEM)
        set_errno_reason(reason, errno);
    else
        set_reason(reason, REASON_OTHER, gai_strerror(rc));
}

}  // namespace ue
