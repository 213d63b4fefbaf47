// A restart in the same directory gives back the whole state, as the public
// calls and the files show it.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "storage_support.h"

using namespace ue_test;

namespace {

// A snapshot gathers what the public calls answer and the raw bytes of the files, so that the
// state before a restart can be compared with the state after it. The first test saves, takes a
// snapshot, restarts and compares, then saves again to show that loading lost nothing. The second
// makes no save call and relies on the stop to write the results.
struct Snapshot {
    std::string list;
    std::map<std::string, std::string> heartbeats;
    std::map<std::string, double> percents;
    std::map<std::string, std::string> files;  // relative path to contents
};

Snapshot take_snapshot(const TempDir &dir, const std::vector<std::string> &ids) {
    Snapshot s;
    s.list = uptime_monitors_list_json();
    for (const std::string &id : ids) {
        s.heartbeats[id] = uptime_get_heartbeats_json(id.c_str(), 0);
        s.percents[id] = uptime_get_percent_90d(id.c_str());
        s.files["data/" + id + "/heartbeats.dat"] = read_file(dat_path(dir, id));
    }
    s.files["monitors.json"] = read_file(dir.file("monitors.json"));
    s.files["config.json"] = read_file(dir.file("config.json"));
    return s;
}

void expect_same(const Snapshot &a, const Snapshot &b) {
    EXPECT_EQ(a.list, b.list);
    EXPECT_EQ(a.heartbeats, b.heartbeats);
    EXPECT_EQ(a.percents, b.percents);
    // Comparing inside EXPECT_TRUE makes a mismatch print the path instead of a 54712-byte binary
    // file.
    for (const auto &[path, contents] : a.files) EXPECT_TRUE(b.files.at(path) == contents) << path;
}

TEST_F(EngineTest, RestartRestoresTheWholeState) {
    // Real time matters because the file keeps 90 day buckets, (54712 - 53272) / 16, and the first
    // results below start 100 days back.
    const int64_t now = std::time(nullptr);
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/events"), 0);
    std::vector<std::string> ids = {add_monitor("web", 0, "http://127.0.0.1:1/", 30),
                                    add_monitor("gone", 1, "127.0.0.1:2", 40),
                                    add_monitor("port", 1, "127.0.0.1:22", 0),
                                    add_monitor("dns", 2, "localhost", -7), add_monitor("odd", 9, "x", 5)};
    ASSERT_EQ(uptime_monitor_delete(ids[1].c_str()), 0);
    // The erase shifts the indexes: from here ids[1] is "port", ids[2] is "dns" and ids[3] is
    // "odd", which gets no results.
    ids.erase(ids.begin() + 1);
    // Results over many days, statuses beyond up and down, and one ring that wraps.
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(
            uptime_heartbeat_record(ids[0].c_str(), i % 5 ? 1 : 0, now - 86400 * 100 + i * 30000, i * 0.5),
            0);
    // The ring holds 4096 heartbeats, so 4500 results overwrite the oldest 404.
    for (int i = 0; i < 4500; i++)
        ASSERT_EQ(uptime_heartbeat_record(ids[1].c_str(), i % 7, now - 4500 + i, 1.0 / (i + 1)), 0);
    // A heartbeat stores its latency as a float, about 123456.7890625, so the exact value can only
    // come back from the monitor table.
    ASSERT_EQ(uptime_heartbeat_record(ids[2].c_str(), 1, now, 123456.789), 0);
    // Recording does not write the files, so without this save the snapshot would hold older bytes
    // than the stop leaves.
    ASSERT_EQ(uptime_save_state(), 0);
    const Snapshot before = take_snapshot(dir_, ids);

    restart();  // the stop saves, the start loads
    EXPECT_TRUE(temp_files_under(dir_.path()).empty());
    expect_same(before, take_snapshot(dir_, ids));
    ASSERT_EQ(uptime_save_state(), 0);  // what was loaded writes back byte for byte
    expect_same(before, take_snapshot(dir_, ids));
    EXPECT_TRUE(path_exists(dat_path(dir_, ids[0])));
}

TEST_F(EngineTest, ResultsFedInReachTheDiskAtStop) {
    std::string id = add_monitor();
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 1, 5000, 7.5), 0);
    // Offset 12 is the header's heartbeat count, still 0 after one result.
    EXPECT_EQ(get_le<int32_t>(read_file(dat_path(dir_, id)), 12), 0) << "recording writes nothing";
    restart();
    // The wrap in std::string makes this compare text rather than pointers.
    EXPECT_EQ(std::string(uptime_get_heartbeats_json(id.c_str(), 0)),
              R"([{"time":5000,"status":1,"latency_ms":7.5}])");
}

}  // namespace
