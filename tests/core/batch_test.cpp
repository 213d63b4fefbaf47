// Batches of table changes: the calls inside a batch check as always but
// change the table only at the commit, and every other call sees the old
// table until then; the commit applies them in the table's order.
#include <gtest/gtest.h>

#include <string>

#include "core/state.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue_test::EngineTest;
using ue_test::read_file;

std::string names() {
    std::string out;
    for (int i = 0; i < ue::s_monitor_count; i++) out += std::string(ue::s_monitors[i].name) + ",";
    return out;
}

TEST_F(EngineTest, BatchChangesAppearAtTheCommitInTableOrder) {
    const std::string a = add_monitor("a"), b = add_monitor("b"), c = add_monitor("c");
    ASSERT_EQ(uptime_heartbeat_record(c.c_str(), STATUS_UP, 1700000000, 2.5), 0);
    const std::string table = read_file(dir_.file("monitors.json"));
    ASSERT_EQ(uptime_batch_begin(), 0);
    char d[UPTIME_ID_BUFFER_SIZE], e[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add("d", HTTP, "http://d.test/", 0, d), 0);
    ASSERT_EQ(uptime_monitor_add("e", TCP_PORT, "x:1", 5, e), 0);
    ASSERT_EQ(uptime_monitor_delete(a.c_str()), 0);
    ASSERT_EQ(uptime_monitor_update(c.c_str(), "c2", DNS, "c.test", 7), 0);
    ASSERT_EQ(uptime_monitor_update(d, "d2", HTTP, "http://d2.test/", 0), 0);  // added in this batch
    ASSERT_EQ(uptime_monitor_delete(e), 0);

    // Nothing of it shows or is written before the commit.
    EXPECT_EQ(names(), "a,b,c,");
    EXPECT_EQ(uptime_check_now(d, nullptr, nullptr), -1);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    EXPECT_EQ(uptime_heartbeat_record(a.c_str(), STATUS_DOWN, 1700000060, 1.0), 0);  // still in the table
    EXPECT_EQ(read_file(dir_.file("monitors.json")), table);
    EXPECT_FALSE(ue_test::path_exists(dir_.file("data/" + std::string(d))));

    ASSERT_EQ(uptime_batch_commit(), 0);
    EXPECT_EQ(names(), "b,c2,d2,");
    EXPECT_EQ(ue::s_monitors[1].type, DNS);
    EXPECT_EQ(ue::s_monitors[1].interval_sec, 7);
    EXPECT_EQ(ue::s_monitors[1].hb_count, 1) << "the history moved with its monitor";
    EXPECT_EQ(ue::s_monitors[2].status, STATUS_PENDING);
    EXPECT_EQ(ue::s_monitors[2].interval_sec, 60);
    EXPECT_TRUE(ue_test::path_exists(dir_.file("data/" + std::string(d) + "/heartbeats.dat")));
    EXPECT_TRUE(ue_test::path_exists(dir_.file("data/" + a))) << "a deleted monitor's data stays";
    // The disk holds what the engine does.
    const std::string list = uptime_monitors_list_json();
    restart();
    EXPECT_EQ(uptime_monitors_list_json(), list);
}

TEST_F(EngineTest, BatchCallsFailAsTheTableCallsDo) {
    EXPECT_EQ(uptime_batch_commit(), -1);
    EXPECT_STREQ(uptime_last_error(), "No batch under way");
    EXPECT_EQ(uptime_batch_abort(), -1);
    EXPECT_STREQ(uptime_last_error(), "No batch under way");
    ASSERT_EQ(uptime_batch_begin(), 0);
    EXPECT_EQ(uptime_batch_begin(), -1);
    EXPECT_STREQ(uptime_last_error(), "Batch already under way");
    EXPECT_EQ(uptime_monitor_delete("nope"), -1);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    EXPECT_EQ(uptime_monitor_update("nope", "n", 0, "t", 0), -1);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    EXPECT_EQ(uptime_monitor_add(nullptr, 0, "t", 0, nullptr), -1);
    EXPECT_STREQ(uptime_last_error(), "Invalid name or target");
    // The capacity counts the table as the batch leaves it.
    for (int i = 0; i < 128; i++) ASSERT_EQ(uptime_monitor_add("m", 99, "t", 0, nullptr), 0);
    char id[UPTIME_ID_BUFFER_SIZE] = "untouched";
    EXPECT_EQ(uptime_monitor_add("m", 99, "t", 0, id), -1);
    EXPECT_STREQ(uptime_last_error(), "Maximum monitors capacity reached");
    EXPECT_STREQ(id, "untouched");
    // An aborted batch leaves nothing behind.
    ASSERT_EQ(uptime_batch_abort(), 0);
    EXPECT_EQ(ue::s_monitor_count, 0);
    EXPECT_FALSE(ue_test::path_exists(dir_.file("monitors.json")));
    uptime_engine_cleanup();
    EXPECT_EQ(uptime_batch_begin(), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized");
    EXPECT_EQ(uptime_batch_commit(), -1);
    EXPECT_EQ(uptime_batch_abort(), -1);
}

// A stop discards an open batch, so the next start begins without one.
TEST_F(EngineTest, StopDiscardsAnOpenBatch) {
    ASSERT_EQ(uptime_batch_begin(), 0);
    ASSERT_EQ(uptime_monitor_add("m", 99, "t", 0, nullptr), 0);
    restart();
    EXPECT_EQ(ue::s_monitor_count, 0);
    EXPECT_EQ(uptime_batch_commit(), -1);
    ASSERT_EQ(uptime_monitor_add("m", 99, "t", 0, nullptr), 0);
    EXPECT_EQ(ue::s_monitor_count, 1);
}

}  // namespace
