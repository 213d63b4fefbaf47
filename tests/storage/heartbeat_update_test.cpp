// A check writes only what it changed into a heartbeat file the engine wrote
// last, and the file ends byte for byte as a whole rewrite leaves it; any
// doubt about the file on disk makes the check rewrite it whole instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/monitor_table.h"
#include "core/state.h"
#include "history/history.h"
#include "storage/storage.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

ino_t inode_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct timespec change_time(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ctim;
}

// Overwrites bytes of the file in place, as another program might, and makes
// sure the change shows in the file's change time: a kernel with coarse
// timestamps may give a write in the same tick as the engine's the same time.
void scribble(const std::string &path, off_t offset, const std::string &bytes) {
    const struct timespec before = change_time(path);
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(close(fd), 0);
        const struct timespec now = change_time(path);
        if (now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the change time of " << path << " never moved";
}

class HeartbeatUpdateTest : public EngineTest {
protected:
    // A check of a type-99 monitor: no probe, a down result at the current time.
    void check(const std::string &id) { ASSERT_EQ(uptime_check_now(id.c_str(), nullptr, nullptr), 0); }

    std::string reasons_path(const std::string &id) const { return dir_.file("data/" + id + "/reasons.dat"); }

    // The files as a check left them equal what a whole rewrite writes next.
    void expect_equal_to_whole_rewrite(const std::string &id) {
        const std::string after_check = read_file(dat_path(dir_, id));
        const std::string reasons_after_check = read_file(reasons_path(id));
        ASSERT_EQ(uptime_save_state(), 0);
        EXPECT_EQ(after_check, read_file(dat_path(dir_, id)));
        EXPECT_EQ(reasons_after_check, read_file(reasons_path(id)));
    }
};

TEST_F(HeartbeatUpdateTest, ChecksPatchTheFileIntoWhatAWholeRewriteWrites) {
    const std::string id = add_monitor("in place", 99, "none");
    const std::string path = dat_path(dir_, id);
    check(id);  // the file a start or an add wrote is rewritten once, then trusted
    const ino_t inode = inode_of(path);

    // Results as checks record them, spread over 150 days so that the ring
    // wraps and old day buckets are taken over, with real checks between.
    ue::Monitor *m;
    {
        ue::EngineLock lock;
        m = &ue::s_monitors[ue::find_monitor(id.c_str())];
    }
    const int64_t start = 1700000000;
    for (int i = 0; i < 5000; i++) {
        if (i % 1000 == 0) check(id);
        ue::EngineLock lock;
        ue::record_heartbeat_internal(*m, i % 7 == 0 ? STATUS_UP : STATUS_DOWN, start + i * 2600, i * 0.5);
        ue::save_monitor_dat_after_check(*m);
    }
    check(id);
    EXPECT_EQ(inode_of(path), inode) << "a check replaced the file instead of updating it";
    EXPECT_EQ(get_le<int32_t>(read_file(path), 12), 4096);
    expect_equal_to_whole_rewrite(id);

    // The save rewrote the file whole; the next checks trust that one too.
    const ino_t saved = inode_of(path);
    check(id);
    check(id);
    EXPECT_EQ(inode_of(path), saved);
    expect_equal_to_whole_rewrite(id);
}

TEST_F(HeartbeatUpdateTest, AnyDoubtAboutTheFileRewritesItWhole) {
    struct Case {
        const char *label;
        std::function<void(const std::string &id, const std::string &path)> meddle;
        const char *file = "heartbeats.dat";  // the one meddled with, and path
    };
    const Case cases[] = {
        {"results the host recorded since",
         [](const std::string &id, const std::string &) {
             ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 1700000000, 3.0), 0);
         }},
        {"ring bytes scribbled",
         [](const std::string &, const std::string &path) {
             scribble(path, static_cast<off_t>(kRingOffset + 13 * 2000), std::string(13, '\x5a'));
         }},
        {"bucket bytes scribbled",
         [](const std::string &, const std::string &path) {
             scribble(path, static_cast<off_t>(kBucketOffset), std::string(16, '\x11'));
         }},
        {"ring bytes scribbled and the modification time set back",
         [](const std::string &, const std::string &path) {
             struct stat st {};
             ASSERT_EQ(stat(path.c_str(), &st), 0);
             scribble(path, static_cast<off_t>(kRingOffset), std::string(13, '\x5a'));
             const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
        {"header rewritten with the same bytes",
         [](const std::string &, const std::string &path) {
             scribble(path, 0, read_file(path).substr(0, 24));
         }},
        {"file removed",
         [](const std::string &, const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
        {"file replaced by a copy",
         [](const std::string &, const std::string &path) {
             write_file(path + ".copy", read_file(path));
             ASSERT_EQ(rename((path + ".copy").c_str(), path.c_str()), 0);
         }},
        {"file cut short",
         [](const std::string &, const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 24), 0); }},
        {"file grown",
         [](const std::string &, const std::string &path) {
             int fd = open(path.c_str(), O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, "tail", 4), 4);
             ASSERT_EQ(close(fd), 0);
         }},
        {"file replaced by a symbolic link to a copy",
         [](const std::string &, const std::string &path) {
             write_file(path + ".target", read_file(path));
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
         }},
        {"reasons file replaced by a copy",
         [](const std::string &, const std::string &path) {
             write_file(path + ".copy", read_file(path));
             ASSERT_EQ(rename((path + ".copy").c_str(), path.c_str()), 0);
         },
         "reasons.dat"},
        // Both files are still where the engine wrote them, unchanged, but no
        // longer at their names.
        {"the monitor's directory replaced by a copy",
         [](const std::string &, const std::string &path) {
             const std::filesystem::path dir = std::filesystem::path(path).parent_path();
             const std::string moved = dir.string() + ".moved";
             ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
             std::filesystem::copy(moved, dir);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = add_monitor(c.label, 99, "none");
        const std::string path = dir_.file("data/" + id + "/" + c.file);
        check(id);
        check(id);
        c.meddle(id, path);
        if (HasFatalFailure()) return;
        const ino_t before = inode_of(path);
        check(id);
        EXPECT_NE(inode_of(path), before) << "the check updated a file it could not trust";
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        expect_equal_to_whole_rewrite(id);
        // And from the rewritten file on, checks update in place again.
        const ino_t rewritten = inode_of(path);
        check(id);
        EXPECT_EQ(inode_of(path), rewritten);
        expect_equal_to_whole_rewrite(id);
        ASSERT_EQ(uptime_monitor_delete(id.c_str()), 0);
    }
}

}  // namespace
