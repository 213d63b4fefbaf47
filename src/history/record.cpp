// Recording one result into a monitor's ring and daily buckets.
#include <cmath>
#include <limits>

#include "history/history.h"

namespace ue {

namespace {

// The latency as the 32-bit float a heartbeat holds: values beyond the
// float range become infinities, as a hardware conversion makes them.
float latency_to_float(double latency_ms) noexcept {
    // Halfway between FLT_MAX and the next power of two: from here on the
    // nearest float is infinity. Converting such a value directly is
    // undefined behaviour in C++, so it is spelled out.
    constexpr double overflow = 0x1.ffffffp127;
    if (latency_ms >= overflow) return std::numeric_limits<float>::infinity();
    if (latency_ms <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(latency_ms);
}

}  // namespace

void record_heartbeat_internal(Monitor &monitor, int32_t status, int64_t time, double latency_ms,
                               const Reason &reason) noexcept {
    const int slot = monitor.hb_head;
    Heartbeat &hb = monitor.heartbeats[slot];
    hb.time = time;
    hb.status = static_cast<uint8_t>(status & 0xFF);
    hb.latency_ms = latency_to_float(latency_ms);
    store_reason(monitor, slot, reason);
    monitor.hb_head = (monitor.hb_head + 1) % HEARTBEAT_CAPACITY;
    if (monitor.hb_count < HEARTBEAT_CAPACITY) monitor.hb_count++;

    const int64_t day = time / SECONDS_PER_DAY;
    const bool up = status == STATUS_UP;
    // The bucket of this day if one exists; else the free bucket at the
    // highest position; else the one of the smallest day, lowest position first.
    int candidate = 0;
    int64_t candidate_day = std::numeric_limits<int64_t>::max();
    for (int i = 0; i < DAILY_BUCKET_COUNT; i++) {
        DailyBucket &b = monitor.daily_buckets[i];
        if (b.total_count == 0) {
            candidate = i;
            candidate_day = 0;
        } else if (b.day == day) {
            b.total_count++;
            if (up) b.up_count++;
            monitor.hb_last_bucket = i;
            candidate = -1;
            break;
        } else if (b.day < candidate_day) {
            candidate = i;
            candidate_day = b.day;
        }
    }
    if (candidate >= 0) {
        DailyBucket &b = monitor.daily_buckets[candidate];
        b.day = day;
        b.up_count = up ? 1 : 0;
        b.total_count = 1;
        monitor.hb_last_bucket = candidate;
    }
    monitor.hb_recorded++;

    monitor.status = status;
    monitor.last_check = time;
    monitor.last_latency_ms = latency_ms;
}

void restore_latest_result(Monitor &monitor) noexcept {
    if (monitor.hb_count <= 0) return;
    const Heartbeat &newest = monitor.heartbeats[ring_slot(monitor, monitor.hb_count - 1)];
    if (newest.time <= monitor.last_check) return;
    monitor.status = newest.status;
    monitor.last_latency_ms = newest.latency_ms;
    monitor.last_check = newest.time;
}

}  // namespace ue
