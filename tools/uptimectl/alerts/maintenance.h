// Maintenance windows: spans of time in which some monitors are still
// checked and recorded but their alerts are quiet. A window is either one
// span of Unix seconds or a weekly (or daily) span of local time in a time
// zone, so that "sun 02:00-04:00 Europe/Berlin" follows the zone's summer
// time. Pure functions of their inputs.
#ifndef UPTIMECTL_ALERTS_MAINTENANCE_H
#define UPTIMECTL_ALERTS_MAINTENANCE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert_policy.h"
#include "session/heartbeat_reader.h"

namespace uptimectl {

inline constexpr int EVERY_DAY = 7;  // MaintenanceWindow::weekday for a daily window (as config's)

struct MaintenanceWindow {
    std::string id;                     // "file.N" for the monitors file's N-th, else the added one's own
    std::vector<std::string> monitors;  // names; ignored with all
    bool all = false;
    std::string reason;
    // One span, [start, end) in Unix seconds, when zone is empty.
    int64_t start = 0;
    int64_t end = 0;
    // Recurring when zone names a time zone: from start_minute to
    // end_minute of local time (past midnight when end_minute is not later)
    // on weekday (0 Sunday to 6 Saturday, or EVERY_DAY).
    std::string zone;
    int weekday = EVERY_DAY;
    int start_minute = 0;
    int end_minute = 0;
};

// True when `window` is for the monitor named `name` and covers Unix second `now`.
bool window_covers(const MaintenanceWindow &window, const std::string &name, int64_t now);
// The end (Unix seconds) of the span of `window` that covers `now`, or nothing.
std::optional<int64_t> window_end(const MaintenanceWindow &window, int64_t now);

// The uptime of the 90 days up to day `today` (today and the 89 before)
// of a monitor's day counters, with the results it took in maintenance
// left out; nothing when no result is left.
std::optional<double> uptime_leaving_out(const std::vector<DayCounter> &days,
                                         const std::vector<MonitorAlertState::QuietDay> &quiet,
                                         int64_t today);

// The text a window is written as: "sun 02:00-04:00 Europe/Berlin", or the
// span as "2026-12-25T01:00:00Z to 2026-12-25T03:00:00Z".
std::string window_text(const MaintenanceWindow &window);

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_MAINTENANCE_H
