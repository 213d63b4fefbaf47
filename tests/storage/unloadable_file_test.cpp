// Files that are there but cannot be loaded: at start they are renamed to
// "<name>.unreadable.<unix time>" with their bytes unchanged and the engine
// starts as without them, so no later write replaces them. Nothing that is
// not a regular file holds the start up; a directory stays where it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/state.h"
#include "storage_support.h"

using namespace ue_test;
using namespace std::chrono_literals;

namespace {

const char MONITOR_M[] = R"([{"id": "m", "name": "kept", "type": 2, "target": "localhost"}])";

struct Unloadable {
    const char *label;
    const char *file;  // relative to the storage directory
    std::string bytes;
};

class UnloadableFileTest : public StorageTest {
protected:
    // Lays out the file (and the monitor table a heartbeat file belongs to).
    void lay_out(const Unloadable &c) {
        if (std::string(c.file) != "monitors.json") put("monitors.json", MONITOR_M);
        put(c.file, c.bytes);
    }
    // The one file `file` was set aside as; fails the test unless there is exactly one.
    std::string aside_of(const std::string &file) {
        const std::filesystem::path p(dir_.file(file));
        const auto found = set_aside(p.parent_path().string(), p.filename().string());
        EXPECT_EQ(found.size(), 1u) << file;
        return found.empty() ? std::string() : found[0];
    }
};

TEST_F(UnloadableFileTest, IsSetAsideWithItsBytesAndSurvivesTheNextWrites) {
    std::string bad_magic = dat_image(1, 1);
    bad_magic[0] = 'X';
    const Unloadable cases[] = {
        {"config not JSON", "config.json", "{\"webhook_url\": \"http://127.0.0.1:9/x\""},
        {"config not an object", "config.json", "[\"http://127.0.0.1:9/x\"]"},
        {"config empty", "config.json", ""},
        {"table of two cut short", "monitors.json",
         R"([{"id": "a", "name": "one"}, {"id": "b", "name": "two"})"},
        {"table not an array", "monitors.json", R"({"id": "a"})"},
        {"table behind a byte-order mark", "monitors.json", "\xef\xbb\xbf[]"},
        {"heartbeats foreign magic", "data/m/heartbeats.dat", bad_magic},
        {"heartbeats capacity 2048", "data/m/heartbeats.dat", dat_image(1, 1, 1, 2048)},
        {"heartbeats count out of range", "data/m/heartbeats.dat", dat_image(4097, 1)},
        {"heartbeats short header", "data/m/heartbeats.dat", dat_image(1, 1).substr(0, 23)},
    };
    for (const Unloadable &c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        lay_out(c);
        ue::s_webhook_url[0] = '\0';
        start();
        EXPECT_FALSE(path_exists(dir_.file(c.file)));
        const std::string aside = aside_of(c.file);
        EXPECT_EQ(read_file(aside), c.bytes);
        // Started as without the file.
        EXPECT_STREQ(ue::s_webhook_url, "");
        const bool table_bad = std::string(c.file) == "monitors.json";
        ASSERT_EQ(ue::s_monitor_count, table_bad ? 0 : 1);
        if (!table_bad) {
            EXPECT_EQ(ue::s_monitors[0].hb_count, 0);
        }

        // Every file is written again; the set-aside one stays as it was.
        char id[UPTIME_ID_BUFFER_SIZE];
        ASSERT_EQ(uptime_monitor_add("new", 0, "127.0.0.1", 60, id), 0);
        ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/new"), 0);
        uptime_engine_cleanup();
        EXPECT_EQ(read_file(aside), c.bytes);
        EXPECT_EQ(set_aside(std::filesystem::path(aside).parent_path().string(),
                            std::filesystem::path(c.file).filename().string())
                      .size(),
                  1u);
        start();
        EXPECT_EQ(ue::s_monitor_count, table_bad ? 1 : 2);
        EXPECT_STREQ(ue::s_webhook_url, "http://127.0.0.1:9/new");
        uptime_engine_cleanup();
        EXPECT_EQ(read_file(aside), c.bytes);
    }
}

TEST_F(UnloadableFileTest, WhatIsNotARegularFileNeverHoldsTheStartUp) {
    // A FIFO at each name: without a writer a plain open would block, and
    // with one a read would take what it sent.
    const char *files[] = {"config.json", "monitors.json", "data/m/heartbeats.dat"};
    for (const bool with_writer : {false, true}) {
        for (const char *file : files) {
            const std::string label = std::string(file) + (with_writer ? " with a writer" : "");
            SCOPED_TRACE(label);
            const Deadline deadline(5s, "a start with a FIFO at " + label);
            std::filesystem::remove_all(dir_.path());
            std::filesystem::create_directories(dir_.path() + "/data/m");
            if (std::string(file) != "monitors.json") put("monitors.json", MONITOR_M);
            ASSERT_EQ(mkfifo(dir_.file(file).c_str(), 0600), 0);
            const int writer =
                with_writer ? open(dir_.file(file).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
            if (with_writer) {
                ASSERT_GE(writer, 0);
                ASSERT_EQ(write(writer, "[]", 2), 2);
            }
            start();
            EXPECT_EQ(ue::s_monitor_count, std::string(file) == "monitors.json" ? 0 : 1);
            uptime_engine_cleanup();
            if (with_writer) {
                char left[8];
                EXPECT_EQ(read(writer, left, sizeof left), 2) << "the engine read from the FIFO";
                close(writer);
            }
            struct stat st;
            ASSERT_EQ(lstat(aside_of(file).c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }

    // A link to a device that never ends.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    ASSERT_EQ(symlink("/dev/zero", dir_.file("monitors.json").c_str()), 0);
    {
        const Deadline deadline(5s, "a start with monitors.json linked to /dev/zero");
        start();
        EXPECT_EQ(ue::s_monitor_count, 0);
        uptime_engine_cleanup();
    }
    EXPECT_EQ(std::filesystem::read_symlink(aside_of("monitors.json")), "/dev/zero");

    // A JSON file over the 64 MiB limit, however valid, is not read.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const std::string big = std::string(MONITOR_M) + std::string((64u << 20) - 10, ' ');
    put("monitors.json", big);
    start();
    EXPECT_EQ(ue::s_monitor_count, 0);
    uptime_engine_cleanup();
    EXPECT_EQ(std::filesystem::file_size(aside_of("monitors.json")), big.size());
}

TEST_F(UnloadableFileTest, DirectoriesAndFilesThatLoadStayInPlace) {
    // A directory at each name: left alone, so writes to the name keep failing.
    for (const char *file : {"config.json", "monitors.json", "data/m/heartbeats.dat"})
        std::filesystem::create_directories(dir_.file(file));
    start();
    ASSERT_EQ(uptime_save_state(), 0);
    uptime_engine_cleanup();
    for (const char *file : {"config.json", "monitors.json", "data/m/heartbeats.dat"})
        EXPECT_TRUE(is_directory(dir_.file(file))) << file;

    // Odd but loadable files: a header with no ring, bytes past the layout,
    // another version; a config without the URL; an empty table.
    const std::string whole = dat_image(1, 1);
    const std::pair<const char *, std::string> loadable[] = {
        {"header only", whole.substr(0, kRingOffset)},
        {"bytes past the layout", whole + "trailing"},
        {"version 7", dat_image(1, 1, 7)},
    };
    for (const auto &[label, bytes] : loadable) {
        SCOPED_TRACE(label);
        std::filesystem::remove_all(dir_.path());
        std::filesystem::create_directories(dir_.path());
        put("config.json", R"({"other": 1})");
        put("monitors.json", MONITOR_M);
        put("data/m/heartbeats.dat", bytes);
        start();
        ASSERT_EQ(ue::s_monitor_count, 1);
        EXPECT_EQ(ue::s_monitors[0].hb_count, 1);
        uptime_engine_cleanup();
        EXPECT_TRUE(set_aside(dir_.path(), "config.json").empty());
        EXPECT_TRUE(set_aside(dir_.file("data/m"), "heartbeats.dat").empty());
    }
}

TEST_F(UnloadableFileTest, SetAsideNameIsMadeUnique) {
    // Earlier set-aside files under every name this start can pick by its clock.
    const long long now = static_cast<long long>(std::time(nullptr));
    for (long long t = now; t <= now + 3; t++)
        put("monitors.json.unreadable." + std::to_string(t), "earlier");
    put("monitors.json", "not json");
    start();
    uptime_engine_cleanup();
    int earlier = 0, latest = 0;
    for (const std::string &path : set_aside(dir_.path(), "monitors.json")) {
        const std::string bytes = read_file(path);
        if (bytes == "earlier") earlier++;
        if (bytes == "not json") {
            latest++;
            EXPECT_TRUE(std::regex_search(path, std::regex(R"(\.unreadable\.[0-9]+\.1$)"))) << path;
        }
    }
    EXPECT_EQ(earlier, 4);
    EXPECT_EQ(latest, 1);
}

}  // namespace
