// The times of the monitors file's maintenance windows: an ISO 8601 time
// with its offset, and a weekly span of local time in a time zone.
#ifndef UPTIMECTL_CONFIG_MAINTENANCE_TIME_H
#define UPTIMECTL_CONFIG_MAINTENANCE_TIME_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uptimectl {

inline constexpr int DAILY = 7;  // RecurringSpan::weekday of a window on every day

// From start_minute to end_minute of local time in `zone` (past midnight
// when end_minute is not later) on weekday, 0 Sunday to 6 Saturday, or DAILY.
struct RecurringSpan {
    int weekday = DAILY;
    int start_minute = 0;
    int end_minute = 0;
    std::string zone;
};

// Reads "sun 02:00-04:00 Europe/Berlin": a weekday of three letters or
// "daily", a span of 24-hour times, a time zone of the tz database. Returns
// why it cannot (to follow the quoted text in a message), or nothing when
// `span` holds it.
std::optional<std::string> parse_every(std::string_view text, RecurringSpan &span);

// "2026-12-25T02:00:00+01:00", "…Z", with or without seconds: Unix seconds,
// or nothing when the text is not an ISO 8601 time with its offset.
std::optional<int64_t> parse_iso8601(std::string_view text);

// The texts the two read back: "sun 02:00-04:00 Europe/Berlin" and
// "2026-12-25T01:00:00Z".
std::string every_text(const RecurringSpan &span);
std::string iso8601_text(int64_t unix_seconds);

}  // namespace uptimectl

#endif  // UPTIMECTL_CONFIG_MAINTENANCE_TIME_H
