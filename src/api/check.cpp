// The exported on-demand check of one monitor.
#include "checks/probes.h"
#include "core/monitor_table.h"
#include "history/history.h"

using namespace ue;

// Runs one check of a monitor on demand and hands the outcome back through optional out pointers.
// The shorter call forwards to the longer one with null for both reason outputs, so the two share
// a single path.
extern "C" UPTIME_API int uptime_check_now(const char *monitor_id, int32_t *out_status,
                                           double *out_latency_ms) UPTIME_NOEXCEPT {
    return uptime_check_now_reason(monitor_id, out_status, out_latency_ms, nullptr, nullptr);
}

extern "C" UPTIME_API int uptime_check_now_reason(const char *monitor_id, int32_t *out_status,
                                                  double *out_latency_ms, int32_t *out_reason,
                                                  char *out_reason_text) UPTIME_NOEXCEPT {
    if (!started_with_id(monitor_id)) return -1;
    int32_t status = STATUS_DOWN;
    double latency_ms = 0.0;
    Reason reason;
    // The outcome lands in locals first, so a failure returns -1 with the caller's outputs
    // untouched.
    if (check_monitor_now(monitor_id, status, latency_ms, reason) != 0) return -1;
    if (out_status != nullptr) *out_status = status;
    if (out_latency_ms != nullptr) *out_latency_ms = latency_ms;
    if (out_reason != nullptr) *out_reason = reason.code;
    if (out_reason_text != nullptr) reason_text(reason, out_reason_text);
    return 0;
}
