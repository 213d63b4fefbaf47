// The monitor table: add, delete, ids, capacity and the cut of long fields.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor_table.h"
#include "core/state.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue_test::EngineTest;

// Calls the C interface and then reads the engine's table directly, so that stored fields, row
// order and the row count are checked as well as results. An add appends at the end and a delete
// closes the gap, which is why tests find a new monitor at the last index and survivors in their
// old order. The last test runs the same calls from several threads and looks at the table once
// they have all been joined.
TEST_F(EngineTest, AddFillsTheRecordAsANewMonitor) {
    // The exact second of the add is unknown, so created_at is held between a clock reading before
    // it and one after it.
    int64_t before = time(nullptr);
    std::string id = add_monitor("web", 7, "example.test", 0);
    const ue::Monitor &m = ue::s_monitors[0];
    EXPECT_EQ(ue::s_monitor_count, 1);
    EXPECT_STREQ(m.id, id.c_str());
    EXPECT_STREQ(m.name, "web");
    EXPECT_EQ(m.type, 7);  // any code is stored as given
    EXPECT_STREQ(m.target, "example.test");
    EXPECT_EQ(m.interval_sec, 60);
    EXPECT_EQ(m.status, STATUS_PENDING);
    EXPECT_EQ(m.last_latency_ms, 0.0);
    EXPECT_EQ(m.last_check, 0);
    EXPECT_GE(m.created_at, before);
    EXPECT_LE(m.created_at, time(nullptr));
    EXPECT_EQ(m.hb_count, 0);
    EXPECT_EQ(m.hb_head, 0);
}

// The pairs stand on both sides of the limit: 0 and below turn into 60, while 1 is the smallest
// interval kept as given.
TEST_F(EngineTest, IntervalBelowOneBecomesSixty) {
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 60}, {-5, 60}, {INT32_MIN, 60}, {1, 1}, {INT32_MAX, INT32_MAX}};
    for (auto [given, stored] : cases) {
        add_monitor("m", 0, "t", given);
        EXPECT_EQ(ue::s_monitors[ue::s_monitor_count - 1].interval_sec, stored) << given;
    }
}

TEST_F(EngineTest, EmptyNameAndTargetAreAccepted) {
    EXPECT_EQ(uptime_monitor_add("", 0, "", 60, nullptr), 0);
    EXPECT_EQ(ue::s_monitor_count, 1);
    EXPECT_STREQ(ue::s_monitors[0].name, "");
}

TEST_F(EngineTest, LongNameAndTargetAreCut) {
    std::string name(200, 'n');
    std::string target(600, 't');
    add_monitor(name, 0, target);
    // The limits count bytes and leave room for the closing NUL: 127 of the 200 name bytes stay,
    // and 511 of the 600 target bytes.
    EXPECT_EQ(std::string(ue::s_monitors[0].name), name.substr(0, 127));
    EXPECT_EQ(std::string(ue::s_monitors[0].target), target.substr(0, 511));
    // A megabyte of text is cut just the same.
    std::string huge(1 << 20, 'x');
    add_monitor(huge, 0, huge);
    EXPECT_EQ(std::strlen(ue::s_monitors[1].name), 127u);
}

TEST_F(EngineTest, LongUtf8NameIsCutOnACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 100; i++) name += "\xC3\xA9";  // 200 bytes of "é"
    add_monitor(name, 0, "t");
    // The limit of 127 bytes falls inside a character: 63 characters fill 126 bytes, and byte 127
    // would be a lone C3. The cut therefore steps back to 126.
    EXPECT_EQ(std::string(ue::s_monitors[0].name), name.substr(0, 126));
}

TEST_F(EngineTest, IdsAreVersionFourUuidTextsAndDiffer) {
    // The fixed 4 is the UUID version digit and [89ab] the variant digit; the rest may be any
    // lowercase hex.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        // Name and target are the same in each round, so the ids cannot owe their difference to
        // the arguments.
        std::string id = add_monitor("same", 0, "same");
        EXPECT_EQ(id.size(), 36u);
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

TEST_F(EngineTest, CapacityIsOneHundredTwentyEight) {
    for (int i = 0; i < 128; i++) add_monitor("m" + std::to_string(i));
    ue::set_last_error("");
    // Holds 36 characters and the NUL. The preset text shows that a refused add leaves the
    // caller's buffer as it was.
    char id[37] = "untouched";
    EXPECT_EQ(uptime_monitor_add("extra", 0, "t", 60, id), -1);
    EXPECT_STREQ(uptime_last_error(), "Maximum monitors capacity reached");
    EXPECT_STREQ(id, "untouched");
    EXPECT_EQ(ue::s_monitor_count, 128);
    // Removing row 5 leaves 127 monitors, so the next add fits again and lands at index 127, not
    // in the freed place.
    EXPECT_EQ(uptime_monitor_delete(ue::s_monitors[5].id), 0);
    EXPECT_EQ(uptime_monitor_add("again", 0, "t", 60, nullptr), 0);
    EXPECT_STREQ(ue::s_monitors[127].name, "again");
}

TEST_F(EngineTest, DeleteKeepsTheOrderOfTheOthers) {
    std::vector<std::string> ids;
    for (int i = 0; i < 4; i++) ids.push_back(add_monitor("m" + std::to_string(i)));
    EXPECT_EQ(uptime_monitor_delete(ids[3].c_str()), 0);  // last: nothing moves
    EXPECT_EQ(uptime_monitor_delete(ids[0].c_str()), 0);  // first: the others move down
    ASSERT_EQ(ue::s_monitor_count, 2);
    EXPECT_STREQ(ue::s_monitors[0].id, ids[1].c_str());
    EXPECT_STREQ(ue::s_monitors[1].id, ids[2].c_str());
    EXPECT_STREQ(ue::s_monitors[1].name, "m2");
}

TEST_F(EngineTest, DeleteMatchesTheWholeIdWithItsCase) {
    std::string id = add_monitor();
    std::string upper = id;
    for (char &c : upper) c = static_cast<char>(toupper(c));
    // The longer id would match if only the length of the stored id were compared, and the
    // 35-character and empty ones if only the length of the argument were.
    for (const std::string &wrong : {upper, id + "x", id.substr(0, 35), std::string()}) {
        ue::set_last_error("");
        EXPECT_EQ(uptime_monitor_delete(wrong.c_str()), -1) << wrong;
        EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    }
    EXPECT_EQ(ue::s_monitor_count, 1);
}

TEST_F(EngineTest, FindMonitorReturnsTheFirstMatch) {
    add_monitor("a");
    add_monitor("b");
    // Adds give differing ids, so the duplicate is written into the table by hand. Both ids have
    // the same length, so the copy fits.
    std::strcpy(ue::s_monitors[1].id, ue::s_monitors[0].id);
    EXPECT_EQ(ue::find_monitor(ue::s_monitors[0].id), 0);
    EXPECT_EQ(ue::find_monitor("missing"), -1);
}

// Several threads add, delete, record and query at once; run under
// ThreadSanitizer this shows the table is only touched under the lock.
TEST_F(EngineTest, ConcurrentCallsKeepTheTableConsistent) {
    // At most 8 * 12 = 96 monitors are added, below the capacity of 128, so no add may fail
    // however the threads interleave.
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            for (int r = 0; r < kRounds; r++) {
                char id[37];
                if (uptime_monitor_add(("t" + std::to_string(t)).c_str(), 0, "x", 60, id) != 0) {
                    // The workers only count failures, and the expectations run after the join. An
                    // add that failed left no id to use, so the rest of the round is skipped.
                    failures++;
                    continue;
                }
                // Five beats with alternating status at times 1000 to 1004. No other thread knows
                // this id, so each record must find its monitor even while other rows move.
                for (int k = 0; k < 5; k++)
                    if (uptime_heartbeat_record(id, k % 2, 1000 + k, 1.0) != 0) failures++;
                double p = uptime_get_percent_90d(id);
                if (p < 0.0 || p > 100.0) failures++;
                // Deletes in the even rounds, 6 of 12, so each thread leaves 6 monitors behind.
                if (r % 2 == 0 && uptime_monitor_delete(id) != 0) failures++;
                (void)uptime_last_error();
            }
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 * 12 / 2 = 48 monitors remain. The five beats found on each show that the history moved
    // along when deletes shifted the rows.
    EXPECT_EQ(ue::s_monitor_count, kThreads * kRounds / 2);
    for (int i = 0; i < ue::s_monitor_count; i++) EXPECT_EQ(ue::s_monitors[i].hb_count, 5);
}

}  // namespace
