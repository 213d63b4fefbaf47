// The status-change event: a one-line JSON object posted once to the
// webhook URL. Reads no engine state; the check cycle calls it without
// s_mutex, with its own copies.
#ifndef UPTIME_CHECKS_WEBHOOK_H
#define UPTIME_CHECKS_WEBHOOK_H

#include <cstdint>
#include <string>

namespace ue {

// The event's JSON text: seven members in fixed order, no whitespace,
// "latency_ms" with two decimals and a full stop whatever the locale. Never
// cut, however much escaping lengthens it. May throw std::bad_alloc.
std::string build_status_payload(const char *monitor_id, const char *name, int32_t status, double latency_ms,
                                 int64_t timestamp);

// Posts the event to url (http or https only; any other scheme, or an empty
// url, sends nothing). One attempt, no redirects, 3000 ms limits; the
// outcome is ignored. The receiver's body is read and dropped (at most
// 64 KiB of it, then the transfer ends): nothing reaches the host's output.
void send_status_webhook(const char *url, const char *monitor_id, const char *name, int32_t status,
                         double latency_ms, int64_t timestamp) noexcept;

}  // namespace ue

#endif  // UPTIME_CHECKS_WEBHOOK_H
