// Saving only what changed: after a start, the files the engine loaded
// whole stay untouched until what they hold changes in memory; a result
// stales its monitor's two files and monitors.json, and nothing else.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue_test::EngineTest;

// Each file's inode and modification time: a whole write replaces the
// inode, an update in place moves the time.
std::map<std::string, std::pair<ino_t, long>> stamps(const ue_test::TempDir &dir,
                                                     const std::vector<std::string> &files) {
    std::map<std::string, std::pair<ino_t, long>> out;
    for (const std::string &file : files) {
        struct stat st {};
        if (stat(dir.file(file).c_str(), &st) == 0)
            out[file] = {st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec};
    }
    return out;
}

TEST_F(EngineTest, SaveOfWhatChangedWritesOnlyStaleFiles) {
    const std::string a = add_monitor("a"), b = add_monitor("b");
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/hook"), 0);
    restart();
    const std::vector<std::string> all = {"config.json",
                                          "monitors.json",
                                          "data/" + a + "/heartbeats.dat",
                                          "data/" + a + "/reasons.dat",
                                          "data/" + b + "/heartbeats.dat",
                                          "data/" + b + "/reasons.dat"};
    const auto loaded = stamps(dir_, all);
    ASSERT_EQ(loaded.size(), all.size());
    ASSERT_EQ(uptime_save_changed(), 0);
    EXPECT_EQ(stamps(dir_, all), loaded) << "a save after a start rewrote loaded files";

    ASSERT_EQ(uptime_heartbeat_record(a.c_str(), STATUS_UP, 1700000000, 1.0), 0);
    ASSERT_EQ(uptime_save_changed(), 0);
    auto now = stamps(dir_, all);
    for (const std::string &file : all) {
        const bool stale = file == "monitors.json" || file.find(a) != std::string::npos;
        EXPECT_EQ(now[file] != loaded.at(file), stale) << file;
    }
    // What was written is current: a second save writes nothing, and the
    // stop that saves what changed neither.
    ASSERT_EQ(uptime_save_changed(), 0);
    EXPECT_EQ(stamps(dir_, all), now);
    uptime_engine_cleanup_changed();
    EXPECT_EQ(stamps(dir_, all), now);
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
    EXPECT_NE(std::string(uptime_get_heartbeats_json(a.c_str(), 0)), "[]") << "the result reached the disk";
    uptime_engine_cleanup();
    EXPECT_EQ(uptime_save_changed(), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized");
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
}

// A file that was missing at start is written by the next save of what
// changed, though nothing changed in memory.
TEST_F(EngineTest, SaveOfWhatChangedWritesFilesMissingAtStart) {
    const std::string a = add_monitor("a");
    uptime_engine_cleanup();
    ASSERT_EQ(std::remove(dir_.file("data/" + a + "/reasons.dat").c_str()), 0);
    ASSERT_EQ(std::remove(dir_.file("config.json").c_str()), 0);
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
    ASSERT_EQ(uptime_save_changed(), 0);
    EXPECT_TRUE(ue_test::path_exists(dir_.file("data/" + a + "/reasons.dat")));
    EXPECT_TRUE(ue_test::path_exists(dir_.file("config.json")));
}

}  // namespace
