// The views with reasons: one monitor's object, and heartbeats with their
// reasons; both leave the older views' texts as they are.
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue_test::EngineTest;

TEST_F(EngineTest, MonitorViewIsTheListElementWithTheLatestReason) {
    const std::string id = add_monitor("web", 99, "a.test", 30);
    const std::string element = std::string(uptime_monitors_list_json());
    const std::string members = element.substr(1, element.size() - 3);  // "[{...}]" without "[" and "}]"
    EXPECT_EQ(uptime_get_monitor_json(id.c_str()),
              members + ",\"reason\":\"unknown\",\"reason_text\":\"no result yet\"}");
    ASSERT_EQ(uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000000, 2.0, REASON_OTHER,
                                             "quote \" and \xc3\xa9"),
              0);
    const std::string after = uptime_get_monitor_json(id.c_str());
    EXPECT_NE(after.find(",\"reason\":\"other\",\"reason_text\":\"quote \\\" and \xc3\xa9\"}"),
              std::string::npos)
        << after;
    // A text that is not UTF-8 is not kept: the code's own stands in.
    ASSERT_EQ(
        uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000060, 2.0, REASON_OTHER, "bad \xff"),
        0);
    EXPECT_NE(std::string(uptime_get_monitor_json(id.c_str())).find("\"reason_text\":\"check failed\""),
              std::string::npos);
    // An unnamed code is "unknown" by name and says what it is.
    ASSERT_EQ(uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000120, 2.0, 200, nullptr), 0);
    EXPECT_EQ(std::string(uptime_get_heartbeats_detail_json(id.c_str(), 1)),
              "[{\"time\":1700000120,\"status\":0,\"latency_ms\":2.0,\"reason\":\"unknown\","
              "\"reason_text\":\"reason code without a name\"}]");
    EXPECT_EQ(std::string(uptime_get_heartbeats_json(id.c_str(), 1)),
              "[{\"time\":1700000120,\"status\":0,\"latency_ms\":2.0}]");
}

TEST(DetailViewsStopped, FallbacksBeforeStartAndForUnknownIds) {
    EXPECT_STREQ(uptime_get_monitor_json("x"), "{}");
    EXPECT_STREQ(uptime_get_heartbeats_detail_json("x", 0), "[]");
    EXPECT_STREQ(uptime_engine_version(), UPTIME_ENGINE_VERSION);
    EXPECT_STREQ(uptime_engine_version(), "1.2.0");
    ue_test::TempDir dir;
    ASSERT_EQ(uptime_engine_init(dir.path().c_str()), 0);
    EXPECT_STREQ(uptime_get_monitor_json(nullptr), "{}");
    EXPECT_STREQ(uptime_get_monitor_json(""), "{}");
    EXPECT_STREQ(uptime_get_heartbeats_detail_json(nullptr, 0), "[]");
    uptime_engine_cleanup();
}

}  // namespace
