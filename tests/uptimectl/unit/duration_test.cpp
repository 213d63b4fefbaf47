// Durations of the monitors file: what is read, what is refused, and the
// text written back reading as the same duration.
#include "monitors_file/duration.h"

#include "monitors_file/export_file.h"
#include "monitors_file/monitor_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uptimectl {
namespace {

TEST(Duration, ParsesPartsAndRefusesTheRest) {
    struct Case {
        const char *text;
        std::optional<int64_t> ms;
    };
    const Case cases[] = {
        {"500ms", 500},
        {"30s", 30'000},
        {"5m", 300'000},
        {"1h", 3'600'000},
        {"1m30s", 90'000},
        {"1h1ms", 3'600'001},
        {"0s", 0},
        {"", std::nullopt},
        {"30", std::nullopt},   // a part without a unit
        {"5d", std::nullopt},   // an unknown unit
        {"-5s", std::nullopt},  // no negative part
        {"s", std::nullopt},
        {"5s ", std::nullopt},
        {"9223372036854775807ms", INT64_MAX},
        {"9223372036854776s", std::nullopt},  // past the range in milliseconds
        {"2562047788015h1h", std::nullopt},   // the sum past the range
    };
    for (const Case &c : cases) EXPECT_EQ(parse_duration_ms(c.text), c.ms) << '"' << c.text << '"';
}

TEST(Duration, WritesTheShortestTextThatReadsBackTheSame) {
    struct Case {
        int64_t seconds;
        const char *text;
    };
    const Case cases[] = {{1, "1s"},      {59, "59s"},       {60, "1m"},    {90, "90s"},   {360, "6m"},
                          {720, "12m"},   {3600, "1h"},      {5400, "90m"}, {3660, "61m"}, {86400, "24h"},
                          {90000, "25h"}, {90061, "90061s"}, {0, "0s"}};
    for (const Case &c : cases) {
        EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
        EXPECT_EQ(parse_duration_ms(format_duration(c.seconds)), c.seconds * 1000) << c.seconds;
    }
}

// The intervals an export writes are the ones the file read back holds.
TEST(Duration, IntervalsSurviveAnExportReadBack) {
    const int64_t seconds[] = {1, 90, 360, 720, 5400, 90000, 90061};
    const char *shown[] = {"1s", "90s", "6m", "12m", "90m", "25h", "90061s"};
    std::vector<MonitorInfo> table;
    for (const int64_t s : seconds) {
        MonitorInfo m;
        m.id = "id" + std::to_string(s);
        m.name = "every " + std::to_string(s);
        m.type = 2;
        m.target = "localhost";
        m.interval_sec = s;
        table.push_back(m);
    }
    const std::string text = export_monitor_file(table, std::nullopt);
    for (const char *interval : shown)
        EXPECT_NE(text.find(std::string("interval = \"") + interval + "\"\n"), std::string::npos) << interval;
    const MonitorFile file = parse_monitor_file(text, "export");
    ASSERT_EQ(file.monitors.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(file.monitors[i].interval_sec, seconds[i]) << shown[i];
}

}  // namespace
}  // namespace uptimectl
