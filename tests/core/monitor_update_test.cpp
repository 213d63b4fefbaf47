// Updating a monitor in place: the id, the last result and the whole
// history stay; only monitors.json is written.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "core/monitor_table.h"
#include "core/state.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue_test::EngineTest;
using ue_test::read_file;

// Changes a monitor that already has a recorded result and compares what is in memory and on disk
// before and after. This pair of inode and modification time is taken from a file before and after
// the update, so a test can tell whether the file was written even if its content came out the
// same. A restart without a save then shows that the table on disk already held the change. The
// failure test goes the other way and expects the table file to keep its bytes.
struct FileState {
    ino_t inode;
    timespec mtime;
};

FileState state_of(const std::string &path) {
    // Zeroed because the expectation below does not end the function: after a failed stat the test
    // is marked as failed and zeros are returned instead of stray memory.
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

bool same(const FileState &a, const FileState &b) {
    // Both parts are needed: replacing a file by renaming another over it changes the inode, while
    // writing in place keeps the inode and moves the time. Nanoseconds count because the writes
    // compared may fall within one second.
    return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST_F(EngineTest, UpdateKeepsIdResultAndHistoryAndWritesOnlyTheTable) {
    const std::string id = add_monitor("web", HTTP, "http://a.test/", 30);
    const std::string other = add_monitor("other");
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_DOWN, time(nullptr), 4.5), 0);
    // Saves before the file states are taken, so that the heartbeat files are on disk and a later
    // difference cannot come from the record above.
    ASSERT_EQ(uptime_save_state(), 0);
    const std::string heartbeats = uptime_get_heartbeats_detail_json(id.c_str(), 0);
    const double uptime = uptime_get_percent_90d(id.c_str());
    const int64_t created = ue::s_monitors[0].created_at;
    const std::string data = dir_.file("data/" + id + "/");
    const FileState dat = state_of(data + "heartbeats.dat"), reasons = state_of(data + "reasons.dat");
    const FileState table = state_of(dir_.file("monitors.json"));

    // Changes all four settings at once and uses the edge values of an add: 200 name bytes are cut
    // to 127, and interval 0 becomes 60.
    ASSERT_EQ(uptime_monitor_update(id.c_str(), std::string(200, 'n').c_str(), PING, "b.test", 0), 0);
    const ue::Monitor &m = ue::s_monitors[0];
    EXPECT_STREQ(m.id, id.c_str());
    EXPECT_EQ(std::string(m.name), std::string(127, 'n'));  // cut as an add cuts it
    EXPECT_EQ(m.type, PING);
    EXPECT_STREQ(m.target, "b.test");
    EXPECT_EQ(m.interval_sec, 60);
    EXPECT_EQ(m.status, STATUS_DOWN);
    EXPECT_EQ(m.last_latency_ms, 4.5);
    EXPECT_EQ(m.created_at, created);
    // The row after the updated one still holds the other monitor, so the update neither moved nor
    // added a row.
    EXPECT_STREQ(ue::s_monitors[1].id, other.c_str());
    EXPECT_EQ(uptime_get_heartbeats_detail_json(id.c_str(), 0), heartbeats);
    EXPECT_EQ(uptime_get_percent_90d(id.c_str()), uptime);
    EXPECT_TRUE(same(state_of(data + "heartbeats.dat"), dat));
    EXPECT_TRUE(same(state_of(data + "reasons.dat"), reasons));
    EXPECT_FALSE(same(state_of(dir_.file("monitors.json")), table));

    // The table on disk holds the change: a start without a save sees it.
    const std::string list = uptime_monitors_list_json();
    restart();
    EXPECT_EQ(uptime_monitors_list_json(), list);
    EXPECT_EQ(uptime_get_heartbeats_detail_json(id.c_str(), 0), heartbeats);
}

TEST_F(EngineTest, UpdateFailuresChangeNothing) {
    const std::string id = add_monitor("web", HTTP, "a.test", 30);
    const std::string table = read_file(dir_.file("monitors.json"));
    // Each row breaks one argument and keeps the others valid, so its message can have one cause
    // only. The last id has the proper form but belongs to no monitor, unlike the empty one.
    const struct {
        const char *id, *name, *target;
        const char *message;
    } failures[] = {
        {nullptr, "n", "t", "Engine not initialized or null monitor_id"},
        {id.c_str(), nullptr, "t", "Invalid name or target"},
        {id.c_str(), "n", nullptr, "Invalid name or target"},
        {"", "n", "t", "Monitor not found"},
        {"00000000-0000-4000-8000-000000000000", "n", "t", "Monitor not found"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.message);
        EXPECT_EQ(uptime_monitor_update(f.id, f.name, DNS, f.target, 5), -1);
        EXPECT_STREQ(uptime_last_error(), f.message);
    }
    EXPECT_STREQ(ue::s_monitors[0].name, "web");
    EXPECT_EQ(read_file(dir_.file("monitors.json")), table);
    uptime_engine_cleanup();
    // The id is one that existed before the stop, yet the answer is the text used for a null id:
    // the state is checked before the table is searched.
    EXPECT_EQ(uptime_monitor_update(id.c_str(), "n", DNS, "t", 5), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
}

}  // namespace
