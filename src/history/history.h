// What a result does to a monitor's history (its ring of heartbeats and its
// daily buckets), and the ninety-day uptime figure read from that history.
// Both run with s_mutex held by the caller; neither touches a file.
#ifndef UPTIME_HISTORY_HISTORY_H
#define UPTIME_HISTORY_HISTORY_H

#include <cstdint>

#include "core/state.h"

namespace ue {

// Appends one heartbeat to the ring (overwriting the oldest once full),
// counts it in the bucket of its own day (taking a free bucket or the one of
// the smallest day when there is none), and makes it the monitor's latest
// result. Any status, time and latency is taken as given. Counts the result
// in hb_recorded and names its bucket in hb_last_bucket, so that the file
// writer knows exactly which bytes it changed. Never fails.
// The reason is kept in the heartbeat's slot of the reasons ring; without
// one the result is REASON_RECORDED.
inline constexpr Reason RECORDED_REASON{REASON_RECORDED, 0, {}};
void record_heartbeat_internal(Monitor &monitor, int32_t status, int64_t time, double latency_ms,
                               const Reason &reason = RECORDED_REASON) noexcept;

// Stores the reason of the heartbeat in ring slot `slot` (its text, when it
// has one, into the text table). A text that is not UTF-8 is dropped, so the
// views can always show it. Never fails.
void store_reason(Monitor &monitor, int slot, const Reason &reason) noexcept;
// The reason of the heartbeat in ring slot `slot`: its code, and in text its
// text (the stored one, else the code's own). REASON_UNKNOWN when the entry
// there belongs to another heartbeat. Never fails.
int32_t reason_of(const Monitor &monitor, int slot, char (&text)[REASON_TEXT_SIZE]) noexcept;
// The text of a reason on its way: its own when it has one that is UTF-8,
// else the code's. out has REASON_TEXT_SIZE bytes; always NUL-ended.
void reason_text(const Reason &reason, char *out) noexcept;
// The name of a reason code in the views ("ok", "http_status", ...), and
// "unknown" for every code without one. A constant text.
const char *reason_name(int32_t code) noexcept;

// Makes the newest heartbeat of the ring (slot hb_head - 1) the monitor's
// last result (status from its status byte, latency, last_check) when it is
// later than last_check: the heartbeat file is written after every check,
// monitors.json only at add, delete, save and stop, so after a stop that
// never saved the ring knows of results the table does not. A table as new
// as its ring, or newer, is left as it is. Never fails.
void restore_latest_result(Monitor &monitor) noexcept;

// Percentage of up results over the buckets from (now's day - 90) on; with no
// such result, over every heartbeat in the ring; 100.0 with no result at all.
// At most 100.0. Reads only.
double compute_uptime_90d(const Monitor &monitor, int64_t now) noexcept;

// Slot of the k-th oldest of the monitor's held heartbeats (k < hb_count).
inline int ring_slot(const Monitor &monitor, int k) noexcept {
    return (monitor.hb_head - monitor.hb_count + k + 2 * HEARTBEAT_CAPACITY) % HEARTBEAT_CAPACITY;
}

}  // namespace ue

#endif  // UPTIME_HISTORY_HISTORY_H
