// The ninety-day uptime figure.
#include <algorithm>

#include "history/history.h"

namespace ue {

namespace {

uint64_t count_up(const Heartbeat *heartbeats, int n) noexcept {
    uint64_t up = 0;
    for (int i = 0; i < n; i++) up += heartbeats[i].status == STATUS_UP;
    return up;
}

}  // namespace

double compute_uptime_90d(const Monitor &monitor, int64_t now) noexcept {
    const int64_t first_day = now / SECONDS_PER_DAY - 90;
    uint64_t up = 0;
    uint64_t total = 0;
    for (const DailyBucket &b : monitor.daily_buckets) {
        if (b.total_count != 0 && b.day >= first_day) {
            total += b.total_count;
            up += b.up_count;
        }
    }
    if (total == 0) {
        // No result in the window: judge by the whole ring, however old.
        if (monitor.hb_count <= 0) return 100.0;
        // The held heartbeats lie in at most two runs of the ring: from the
        // oldest to the end of the array, then from its start.
        total = static_cast<uint64_t>(monitor.hb_count);
        const int oldest = ring_slot(monitor, 0);
        const int first_run = std::min(monitor.hb_count, HEARTBEAT_CAPACITY - oldest);
        up += count_up(monitor.heartbeats + oldest, first_run);
        up += count_up(monitor.heartbeats, monitor.hb_count - first_run);
    }
    double percent = static_cast<double>(up) * 100.0 / static_cast<double>(total);
    return percent > 100.0 ? 100.0 : percent;  // a loaded file may hold more ups than results
}

}  // namespace ue
