// The exported calls on a monitor's history: the results a host feeds in,
// and the ninety-day figure.
#include <ctime>

#include "core/monitor_table.h"
#include "core/text.h"
#include "history/history.h"

using namespace ue;

// Feeds results from the host into a monitor's history and computes its ninety-day figure. The
// plain record call forwards to the one with a reason, passing REASON_RECORDED and no text. Lookup
// and use of the table entry share one EngineLock, because an index holds only until a delete
// shifts the table.
extern "C" UPTIME_API int uptime_heartbeat_record(const char *monitor_id, int32_t status, int64_t time,
                                                  double latency_ms) UPTIME_NOEXCEPT {
    return uptime_heartbeat_record_reason(monitor_id, status, time, latency_ms, REASON_RECORDED, nullptr);
}

extern "C" UPTIME_API int uptime_heartbeat_record_reason(const char *monitor_id, int32_t status, int64_t time,
                                                         double latency_ms, int32_t reason,
                                                         const char *reason_text) UPTIME_NOEXCEPT {
    if (!started_with_id(monitor_id)) return -1;
    Reason given;
    given.code = reason;
    copy_text(given.text, sizeof given.text, reason_text);  // null empties it
    EngineLock lock;
    const int index = find_monitor_or_fail(monitor_id);
    if (index < 0) return -1;
    record_heartbeat_internal(s_monitors[index], status, time, latency_ms, given);
    return 0;
}

// Has no error return: a stopped engine, a null id and an unknown id each give 100.0, the same as
// a perfect record.
extern "C" UPTIME_API double uptime_get_percent_90d(const char *monitor_id) UPTIME_NOEXCEPT {
    if (!engine_started() || monitor_id == nullptr) return 100.0;
    EngineLock lock;
    int index = find_monitor(monitor_id);
    if (index < 0) return 100.0;
    return compute_uptime_90d(s_monitors[index], static_cast<int64_t>(std::time(nullptr)));
}
