// What serve's page and API draw beyond the engine's own views: the day
// counters of each monitor's heartbeats file laid out as the last 90 days,
// the overview's reduced latency series, a monitor's flips, and the SVG
// badges. Pure functions of their inputs, so the routes decide what is read
// and when.
#ifndef UPTIMECTL_SERVE_STATUS_VIEWS_H
#define UPTIMECTL_SERVE_STATUS_VIEWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "session/heartbeat_reader.h"
#include "session/view_parser.h"

namespace uptimectl {

// Days shown: today (UTC) and the 89 before it.
constexpr int SHOWN_DAYS = 90;
// The most points of a monitor's series in the overview.
constexpr int SERIES_POINTS = 120;

// "YYYY-MM-DD" of a day number (Unix seconds / 86400), in UTC.
std::string day_date(int64_t day);

// The overview: {"now", "first_day", "monitors": [...]}, each monitor with
// its view fields and "reason" and "reason_text" (as read_reasons fills
// them: empty for an up monitor), "days" as 90 [up, total] pairs from first_day on, and
// "series": per-group [seconds since the previous group's end (the first:
// since "series_start"), min, mean, max, downs] of its ring, at most
// SERIES_POINTS of them. histories[i] belongs to
// monitors[i].
std::string summary_json(const std::vector<MonitorInfo> &monitors,
                         const std::vector<StoredHistory> &histories, int64_t now);

// One monitor: its fields as in the overview, "days" as 90 objects {"day",
// "date", "up", "total", "percent" (null without data)}, oldest first, and
// "flips", the status changes in its heartbeats, newest first, each with
// the reason of the result that made it (empty from the plain view).
std::string monitor_json(const MonitorInfo &monitor, const StoredHistory &history,
                         const std::vector<HeartbeatInfo> &heartbeats, int64_t now);

// The 90 days alone, as in monitor_json.
std::string days_json(const StoredHistory &history, int64_t now);

// A flat badge "status | up" (or down, pending) and "uptime | 99.95%".
std::string status_badge(const MonitorInfo &monitor);
std::string uptime_badge(const MonitorInfo &monitor);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_STATUS_VIEWS_H
