// Temporary files that killed writers left behind are removed at the next
// start; a live writer's, which it holds locked, and every other name stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/state.h"
#include "storage/storage.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// Holds an advisory lock on a file, as a writer does on its temporary file.
class LiveWriter {
public:
    explicit LiveWriter(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
    }
    ~LiveWriter() { close(fd_); }
    LiveWriter(const LiveWriter &) = delete;
    LiveWriter &operator=(const LiveWriter &) = delete;

private:
    int fd_;
};

TEST_F(StorageTest, StartRemovesOnlyTheTemporaryFilesOfGoneWriters) {
    put("monitors.json", R"([{"id": "m"}])");
    const char *stale[] = {
        "config.json.tmp.123.4",
        "monitors.json.tmp.99999.0",
        "data/m/heartbeats.dat.tmp.5.6",
        "data/heartbeats.dat.tmp.1.2",                  // the monitor whose id is empty
        "data/deleted-monitor/heartbeats.dat.tmp.7.8",  // a deleted monitor's directory stays
    };
    const char *live[] = {"monitors.json.tmp.42.1", "data/m/heartbeats.dat.tmp.43.1"};
    const char *other[] = {
        "monitors.json.tmp.x",
        "monitors.json.tmp.1.2.3",
        "monitors.json.tmp.123",  // an uptimectl name of earlier versions, never the engine's
        "notes.tmp.1.2",
        "heartbeats.dat.tmp.1.2",
        "monitors.json.unreadable.1700000000",
        "data/m/config.json.tmp.1.2",
        "data/m/heartbeats.dat.tmp.",
    };
    for (const char *name : stale) put(name, "stale");
    for (const char *name : live) put(name, "live");
    for (const char *name : other) put(name, "other");
    {
        LiveWriter first(dir_.file(live[0])), second(dir_.file(live[1]));
        start();
        for (const char *name : stale) EXPECT_FALSE(path_exists(dir_.file(name))) << name;
        for (const char *name : live) EXPECT_EQ(read_file(dir_.file(name)), "live") << name;
        for (const char *name : other) EXPECT_EQ(read_file(dir_.file(name)), "other") << name;
        uptime_engine_cleanup();
    }
    // Once its writer is gone, the next start removes the file.
    start();
    for (const char *name : live) EXPECT_FALSE(path_exists(dir_.file(name))) << name;
    ASSERT_EQ(ue::s_monitor_count, 1);
}

// An endless stream of whole saves of a table large enough that some write
// is nearly always in flight.
[[noreturn]] void save_forever(const std::string &dir) {
    uptime_engine_init(dir.c_str());
    for (int i = 0; i < 64; i++) uptime_monitor_add(("m" + std::to_string(i)).c_str(), 99, "x", 60, nullptr);
    for (;;) uptime_save_state();
}

TEST(TempFileLock, WriterHoldsItsTemporaryFileLocked) {
    TempDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(dir.path());
    int locked = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (locked < 3 && std::chrono::steady_clock::now() < until) {
        for (const std::string &temp : temp_files_under(dir.path())) {
            const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;  // renamed into place meanwhile
            if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) locked++;
            close(fd);
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_GE(locked, 3) << "temporary files in flight were not locked by their writer";
}

}  // namespace
