// Maintenance windows: reading their times, and which instants a weekly
// window of local time covers across a change of summer time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/maintenance.h"
#include "monitors_file/maintenance_time.h"

namespace uptimectl {
namespace {

// The accepted texts name one instant: 02:00 less its offset of one hour is 01:00 UTC, and 20:30
// on the 24th plus 4:30 is 01:00 on the 25th. A fraction of a second is dropped, and hour 24 is
// refused here although parse_every takes it as an end.
TEST(MaintenanceTime, Iso8601WithItsOffset) {
    struct Case {
        const char *text;
        std::optional<int64_t> seconds;
    };
    const std::vector<Case> cases{
        {"2026-12-25T02:00:00+01:00", 1798160400},
        {"2026-12-25T01:00:00Z", 1798160400},
        {"2026-12-25T01:00Z", 1798160400},
        {"2026-12-24T20:30:00-04:30", 1798160400},
        {"2026-12-25T01:00:00.250Z", 1798160400},
        {"2026-12-25T01:00:00", std::nullopt},  // no offset: which zone?
        {"2026-02-30T01:00:00Z", std::nullopt},
        {"2026-12-25T24:00:00Z", std::nullopt},
        {"tomorrow", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(parse_iso8601(c.text), c.seconds) << c.text;
}

// parse_every returns nullopt on success and an error otherwise, the reverse of parse_iso8601.
// Sunday is weekday 0 and times are minutes from midnight, so 02:00-04:00 reads as 120 and 240.
// every_text writes the day in lower case whatever was typed.
TEST(MaintenanceTime, EveryAndItsMistakes) {
    RecurringSpan span;
    EXPECT_EQ(parse_every("Sun 02:00-04:00 Europe/Berlin", span), std::nullopt);
    EXPECT_EQ((std::vector<int>{span.weekday, span.start_minute, span.end_minute}),
              (std::vector<int>{0, 120, 240}));
    EXPECT_EQ(every_text(span), "sun 02:00-04:00 Europe/Berlin");
    EXPECT_EQ(parse_every("daily 22:30-24:00 UTC", span), std::nullopt);
    EXPECT_EQ(every_text(span), "daily 22:30-24:00 UTC");
    for (const char *bad : {"sunday 02:00-04:00 UTC", "sun 02:00-02:00 UTC", "sun 25:00-26:00 UTC",
                            "sun 02:00-04:00 Mars/Olympus", "sun 02:00 UTC"})
        EXPECT_NE(parse_every(bad, span), std::nullopt) << bad;
}

// Builds the window through parse_every, so the cases below also depend on the text being read
// properly. The check is an EXPECT because gtest's ASSERT macros return without a value and cannot
// stand in a function that returns one.
MaintenanceWindow weekly(const std::string &every) {
    RecurringSpan span;
    EXPECT_EQ(parse_every(every, span), std::nullopt) << every;
    MaintenanceWindow w;
    w.all = true;
    w.zone = span.zone;
    w.weekday = span.weekday;
    w.start_minute = span.start_minute;
    w.end_minute = span.end_minute;
    return w;
}

TEST(MaintenanceWindow, WeeklySpansInTheirZone) {
    struct Case {
        const char *name;
        const char *every;
        const char *at;                   // an instant, ISO 8601
        std::optional<const char *> end;  // of the span covering it
    };
    // The start belongs to the span and the end does not: 02:59:59Z is covered, 03:00:00Z is not.
    // In the New York case 05:30Z is 00:30 on Sunday, inside a span that began on Saturday at
    // 23:00, so the day before has to be considered too.
    const std::vector<Case> cases{
        // Sunday 2026-12-27 in Berlin is UTC+1: 02:00-04:00 is 01:00-03:00 UTC.
        {"winter, inside", "sun 02:00-04:00 Europe/Berlin", "2026-12-27T01:00:00Z", "2026-12-27T03:00:00Z"},
        {"winter, the last second", "sun 02:00-04:00 Europe/Berlin", "2026-12-27T02:59:59Z",
         "2026-12-27T03:00:00Z"},
        {"winter, the end is out", "sun 02:00-04:00 Europe/Berlin", "2026-12-27T03:00:00Z", std::nullopt},
        {"winter, before", "sun 02:00-04:00 Europe/Berlin", "2026-12-27T00:59:59Z", std::nullopt},
        // Sunday 2026-07-05 is UTC+2.
        {"summer", "sun 02:00-04:00 Europe/Berlin", "2026-07-05T00:00:00Z", "2026-07-05T02:00:00Z"},
        {"summer, an hour later is out", "sun 02:00-04:00 Europe/Berlin", "2026-07-05T02:00:00Z",
         std::nullopt},
        {"another day", "sun 02:00-04:00 Europe/Berlin", "2026-12-28T01:00:00Z", std::nullopt},
        // Past midnight: Saturday 23:00 to Sunday 01:00 in New York (UTC-5).
        {"past midnight, the next day", "sat 23:00-01:00 America/New_York", "2026-12-27T05:30:00Z",
         "2026-12-27T06:00:00Z"},
        {"daily", "daily 12:00-13:00 UTC", "2026-03-04T12:30:00Z", "2026-03-04T13:00:00Z"},
    };
    for (const Case &c : cases) {
        const MaintenanceWindow w = weekly(c.every);
        const int64_t at = *parse_iso8601(c.at);
        // The window is for all monitors, so the name "any" has no effect. window_end must give
        // nullopt exactly where window_covers is false.
        EXPECT_EQ(window_covers(w, "any", at), c.end.has_value()) << c.name;
        const std::optional<int64_t> end = window_end(w, at);
        EXPECT_EQ(end, c.end ? parse_iso8601(*c.end) : std::nullopt) << c.name;
    }
}

// Without a weekly rule the span is start to end in epoch seconds, with the end left out: 1999 is
// covered, 2000 is not. window_end takes no monitor name, so whether the window applies to a
// monitor is for window_covers to say.
TEST(MaintenanceWindow, OneSpanForItsMonitorsOnly) {
    MaintenanceWindow w;
    w.monitors = {"api"};
    w.start = 1000;
    w.end = 2000;
    EXPECT_TRUE(window_covers(w, "api", 1000));
    EXPECT_TRUE(window_covers(w, "api", 1999));
    EXPECT_FALSE(window_covers(w, "api", 2000));
    EXPECT_FALSE(window_covers(w, "web", 1500));
    EXPECT_EQ(window_end(w, 1500), 2000);
}

TEST(MaintenanceWindow, UptimeLeavesOutWhatWasTakenInMaintenance) {
    using Quiet = std::vector<MonitorAlertState::QuietDay>;
    const int64_t today = 20000;
    struct Case {
        const char *name;
        std::vector<DayCounter> days;
        Quiet quiet;
        std::optional<double> uptime;
    };
    // Quiet counts are taken from the sums of ups and totals before dividing: 16 of 20 less 0 of 4
    // gives 16/16, and 6 of 10 less 2 of 5 gives 4/5. Day today - 90 is already outside the range.
    // When nothing is left, or more is taken out than was counted, there is no uptime rather than
    // 0.
    const std::vector<Case> cases{
        {"nothing left out", {{today, 9, 10}}, {}, 0.9},
        {"the downs of a window", {{today - 1, 10, 10}, {today, 6, 10}}, {{today, 0, 4}}, 1.0},
        {"ups and downs of a window", {{today, 6, 10}}, {{today, 2, 5}}, 0.8},
        {"a day past the 90", {{today - 90, 0, 10}, {today, 10, 10}}, {}, 1.0},
        {"all of it in maintenance", {{today, 0, 3}}, {{today, 0, 3}}, std::nullopt},
        {"more counted than the day holds", {{today, 1, 2}}, {{today, 5, 9}}, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(uptime_leaving_out(c.days, c.quiet, today), c.uptime) << c.name;
}

// A result goes to the day of its own time, time / 86400, with status 0 counted as down and 1 as
// up. Adding day 190 drops days 99 and 100, since only days after 190 - 90 stay.
TEST(MaintenanceWindow, QuietResultsCountByDayForNinetyDays) {
    MonitorAlertState state;
    count_quiet_result(state, 0, 86400 * 100 + 5);
    count_quiet_result(state, 1, 86400 * 100 + 6);
    count_quiet_result(state, 2, 86400 * 100 + 7);  // pending counts as neither
    count_quiet_result(state, 0, 86400 * 99);       // recorded late, on its own day
    count_quiet_result(state, 1, 86400 * 190);      // 90 days on: day 100 is gone
    std::vector<std::vector<int64_t>> days;
    for (const auto &d : state.quiet_days) days.push_back({d.day, d.up, d.total});
    EXPECT_EQ(days, (std::vector<std::vector<int64_t>>{{190, 1, 1}}));
    // A late result for day 99 goes in ahead of day 100 and leaves it open, so the next result for
    // day 100 joins the same entry and makes it 1 up of 2.
    MonitorAlertState two;
    count_quiet_result(two, 0, 86400 * 100);
    count_quiet_result(two, 0, 86400 * 99);
    count_quiet_result(two, 1, 86400 * 100);
    days.clear();
    for (const auto &d : two.quiet_days) days.push_back({d.day, d.up, d.total});
    EXPECT_EQ(days, (std::vector<std::vector<int64_t>>{{99, 0, 1}, {100, 1, 2}}));
}

}  // namespace
}  // namespace uptimectl
