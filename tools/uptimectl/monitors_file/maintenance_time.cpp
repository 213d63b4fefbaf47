// Reading the times of maintenance windows, with the time zones of the
// system's tz database.
#include "monitors_file/maintenance_time.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <regex>

namespace uptimectl {
namespace {

// Converts the time texts of maintenance windows to numbers and back. Each reader matches the
// whole text against a regular expression first, so the number conversions after it see only
// digits, and then checks the ranges the pattern cannot. The two writers produce text in the form
// their reader accepts. A weekday's number is its index in this table, so the order here is part
// of the stored meaning.
constexpr std::array<std::string_view, 7> WEEKDAYS{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// locate_zone throws for a name it does not know, hence the catch; a tz database that cannot be
// loaded reads as an unknown zone too.
bool is_zone(const std::string &name) {
    try {
        return date::locate_zone(name) != nullptr;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

std::optional<std::string> parse_every(std::string_view text, RecurringSpan &w) {
    static const std::regex form(R"(^\s*([A-Za-z]+)\s+(\d{2}):(\d{2})-(\d{2}):(\d{2})\s+(\S+)\s*$)");
    // The match results point into this string, so it has to outlive them.
    const std::string copy(text);
    std::smatch m;
    if (!std::regex_match(copy, m, form))
        return "is not a weekday (or daily), a span of times and a time zone, such as \"sun 02:00-04:00 "
               "Europe/Berlin\"";
    std::string day = m[1];
    std::transform(day.begin(), day.end(), day.begin(), [](unsigned char c) { return std::tolower(c); });
    int weekday = DAILY;
    if (day != "daily") {
        const auto it = std::find(WEEKDAYS.begin(), WEEKDAYS.end(), day);
        if (it == WEEKDAYS.end())
            return fmt::format("'{}' is not a weekday: use sun, mon, … sat or daily", day);
        weekday = static_cast<int>(it - WEEKDAYS.begin());
    }
    const int h1 = std::stoi(m[2]), m1 = std::stoi(m[3]), h2 = std::stoi(m[4]), m2 = std::stoi(m[5]);
    // 24:00 is accepted as an end only, to say "until midnight"; 24:01 is refused.
    if (h1 > 23 || m1 > 59 || h2 > 24 || m2 > 59 || (h2 == 24 && m2 != 0))
        return "holds a time that is not one of 00:00 to 24:00";
    // Compared before the end is wrapped, so 00:00-24:00 passes as a whole day while 02:00-02:00
    // is refused.
    if (h1 * 60 + m1 == h2 * 60 + m2) return "is a span of no time";
    if (!is_zone(m[6]))
        return fmt::format("'{}' is not a time zone of the system's tz database", std::string(m[6]));
    // `w` is touched only from here on, after the last check that can fail.
    w.weekday = weekday;
    w.start_minute = h1 * 60 + m1;
    // 24:00 wraps to 0: 22:00-24:00 is stored as 1320 and 0.
    w.end_minute = (h2 * 60 + m2) % (24 * 60);
    w.zone = m[6];
    return std::nullopt;
}

std::optional<int64_t> parse_iso8601(std::string_view text) {
    static const std::regex form(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2}))?(?:\.\d+)?(Z|z|[+-]\d{2}:\d{2})$)");
    const std::string copy(text);
    std::smatch m;
    if (!std::regex_match(copy, m, form)) return std::nullopt;
    const date::year_month_day ymd{date::year(std::stoi(m[1])),
                                   date::month(static_cast<unsigned>(std::stoi(m[2]))),
                                   date::day(static_cast<unsigned>(std::stoi(m[3])))};
    const int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = m[6].matched ? std::stoi(m[6]) : 0;
    // ok() refuses days the month lacks, such as 30 February. Second 60, a leap second, is let
    // through and counted as 59 below.
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    int64_t offset = 0;
    const std::string zone = m[7];
    if (zone != "Z" && zone != "z") {
        const int oh = std::stoi(zone.substr(1, 2)), om = std::stoi(zone.substr(4, 2));
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    const int64_t day = date::sys_days(ymd).time_since_epoch().count();
    // Local time less its offset is UTC: 02:00 at +01:00 gives 7200 - 3600, which is 01:00. A
    // fraction of a second is dropped.
    return day * 86400 + hour * 3600 + minute * 60 + std::min(second, 59) - offset;
}

std::string every_text(const RecurringSpan &span) {
    // Undoes the wrap of parse_every, so an end at midnight is written as 24:00, also when it was
    // read as 00:00.
    const int end = span.end_minute == 0 ? 24 * 60 : span.end_minute;
    return fmt::format(
        "{} {:02}:{:02}-{:02}:{:02} {}",
        span.weekday == DAILY ? std::string_view("daily") : WEEKDAYS[static_cast<std::size_t>(span.weekday)],
        span.start_minute / 60, span.start_minute % 60, end / 60, end % 60, span.zone);
}

std::string iso8601_text(int64_t unix_seconds) {
    return date::format("%FT%TZ", date::sys_seconds{std::chrono::seconds(unix_seconds)});
}

}  // namespace uptimectl
