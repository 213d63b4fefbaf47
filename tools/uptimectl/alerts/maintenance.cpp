// Maintenance windows with the time zones of the system's tz database.
#include "alerts/maintenance.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace uptimectl {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Indexed by MaintenanceWindow::weekday, so Sunday must come first. EVERY_DAY is one past the end
// and has to be handled before a lookup.
constexpr std::array<std::string_view, 7> WEEKDAYS{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Takes minutes since midnight: 150 gives 02:30, and 1440 gives 24:00, which window_text relies
// on.
std::string hhmm(int minute) {
    return fmt::format("{:02}:{:02}", minute / 60, minute % 60);
}

// locate_zone throws for a name it does not find. That becomes null here, and covering then takes
// the window as covering nothing. The zone belongs to the tz database and must not be freed.
const date::time_zone *zone_of(const std::string &name) {
    try {
        return date::locate_zone(name);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// The span of the recurring window that starts on local day `day`, if it
// starts that day, in local time.
std::optional<std::pair<date::local_seconds, date::local_seconds>> occurrence(const MaintenanceWindow &w,
                                                                              date::local_days day) {
    if (w.weekday != EVERY_DAY && date::weekday(day).c_encoding() != static_cast<unsigned>(w.weekday))
        return std::nullopt;
    const date::local_seconds from = day + minutes(w.start_minute);
    date::local_seconds to = day + minutes(w.end_minute);
    // An end at or before the start lies on the next day: 22:00-02:00 is minutes 1320 and 120, so
    // the end moves on by a day. Equal minutes span a full local day.
    if (w.end_minute <= w.start_minute) to += date::days(1);
    return std::pair{from, to};
}

// The span covering `now`, as Unix seconds.
std::optional<std::pair<int64_t, int64_t>> covering(const MaintenanceWindow &w, int64_t now) {
    if (w.zone.empty()) {
        // At now == end the window is already over.
        if (now >= w.start && now < w.end) return std::pair{w.start, w.end};
        return std::nullopt;
    }
    const date::time_zone *zone = zone_of(w.zone);
    if (zone == nullptr) return std::nullopt;
    const date::sys_seconds instant{seconds(now)};
    const date::local_seconds local = zone->to_local(instant);
    const date::local_days today = date::floor<date::days>(local);
    // A span past midnight belongs to the day it began, so yesterday is tried too. For "sun
    // 23:00-01:00" at 00:30 on Monday, today fails the weekday test and Sunday's span, which ends
    // on Monday at 01:00, matches.
    for (const date::local_days day : {today, today - date::days(1)}) {
        const auto span = occurrence(w, day);
        if (!span || local < span->first || local >= span->second) continue;
        // Local times that a clock change skips or repeats take the later instant.
        const auto from = zone->to_sys(span->first, date::choose::earliest);
        const auto to = zone->to_sys(span->second, date::choose::latest);
        return std::pair{static_cast<int64_t>(from.time_since_epoch().count()),
                         static_cast<int64_t>(to.time_since_epoch().count())};
    }
    return std::nullopt;
}

std::string utc_text(int64_t unix_seconds) {
    return date::format("%FT%TZ", date::sys_seconds{seconds(unix_seconds)});
}

}  // namespace

bool window_covers(const MaintenanceWindow &w, const std::string &name, int64_t now) {
    if (!w.all && std::find(w.monitors.begin(), w.monitors.end(), name) == w.monitors.end()) return false;
    return covering(w, now).has_value();
}

// Looks at the time alone; whether the window is for a given monitor is window_covers' question.
std::optional<int64_t> window_end(const MaintenanceWindow &w, int64_t now) {
    const auto span = covering(w, now);
    if (!span) return std::nullopt;
    return span->second;
}

std::optional<double> uptime_leaving_out(const std::vector<DayCounter> &days,
                                         const std::vector<MonitorAlertState::QuietDay> &quiet,
                                         int64_t today) {
    int64_t up = 0, total = 0;
    for (const DayCounter &d : days) {
        // With today at 20000, the days 19911 to 20000 count, which makes 90.
        if (d.day < today - 89 || d.day > today) continue;
        int64_t day_up = d.up, day_total = d.total;
        // Each quiet entry of the day is subtracted in turn, so a day may be listed more than
        // once.
        for (const MonitorAlertState::QuietDay &q : quiet)
            if (q.day == d.day) {
                // Never more than the day holds, whatever was counted.
                day_total -= std::min(q.total, day_total);
                day_up -= std::min(q.up, day_up);
            }
        // The two sets of counters may disagree. With 1430 of 1440 up, and 10 of 60 quiet ones up,
        // day_up is 1420 and day_total 1380; the clamp keeps the ratio from passing 1.
        up += std::min(day_up, day_total);
        total += day_total;
    }
    // No results left is reported as nothing, which differs from an uptime of 0 and avoids
    // dividing by zero.
    if (total == 0) return std::nullopt;
    return static_cast<double>(up) / static_cast<double>(total);
}

std::string window_text(const MaintenanceWindow &w) {
    if (w.zone.empty()) return fmt::format("{} to {}", utc_text(w.start), utc_text(w.end));
    // An end of 0 is the midnight that closes the day, so start 1320 and end 0 on a Saturday read
    // "sat 22:00-24:00". The test for EVERY_DAY keeps 7 from indexing WEEKDAYS.
    return fmt::format(
        "{} {}-{} {}",
        w.weekday == EVERY_DAY ? std::string_view("daily") : WEEKDAYS[static_cast<std::size_t>(w.weekday)],
        hhmm(w.start_minute), hhmm(w.end_minute == 0 ? 24 * 60 : w.end_minute), w.zone);
}

}  // namespace uptimectl
