// The ninety-day uptime figure and its exported query.
#include <ctime>

#include "core/monitor_table.h"
#include "history/history.h"

namespace ue {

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
        total = static_cast<uint64_t>(monitor.hb_count);
        for (int k = 0; k < monitor.hb_count; k++)
            if (monitor.heartbeats[ring_slot(monitor, k)].status == STATUS_UP) up++;
    }
    double percent = static_cast<double>(up) * 100.0 / static_cast<double>(total);
    return percent > 100.0 ? 100.0 : percent;  // a loaded file may hold more ups than results
}

}  // namespace ue

using namespace ue;

extern "C" UPTIME_API double uptime_get_percent_90d(const char *monitor_id) UPTIME_NOEXCEPT {
    if (!engine_started() || monitor_id == nullptr) return 100.0;
    EngineLock lock;
    int index = find_monitor(monitor_id);
    if (index < 0) return 100.0;
    return compute_uptime_90d(s_monitors[index], static_cast<int64_t>(std::time(nullptr)));
}
