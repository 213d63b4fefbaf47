// Writes that cannot happen keep the previous file exactly and leave no
// temporary file behind, and the engine goes on.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/atomic_file.h"
#include "core/state.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// Lowers the largest file size this process may write, as a full disk
// would: writes past it fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit saved_{};
    sighandler_t old_handler_;
};

TEST_F(EngineTest, FullDiskKeepsEveryPreviousFile) {
    std::string first = add_monitor("first");
    ASSERT_EQ(uptime_heartbeat_record(first.c_str(), 1, 1000, 5.0), 0);
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/a"), 0);
    ASSERT_EQ(uptime_save_state(), 0);
    const std::string monitors = read_file(dir_.file("monitors.json"));
    const std::string config = read_file(dir_.file("config.json"));
    const std::string dat = read_file(dat_path(dir_, first));
    std::string second;
    {
        FileSizeLimit limit(monitors.size() + 10);  // the heartbeat files and a longer table do not fit
        ASSERT_EQ(uptime_heartbeat_record(first.c_str(), 0, 2000, 6.0), 0);
        second = add_monitor("second");
        ASSERT_EQ(uptime_set_webhook_url(std::string(1000, 'u').c_str()), 0);
        ASSERT_EQ(uptime_save_state(), 0);
        EXPECT_EQ(read_file(dir_.file("monitors.json")), monitors);
        EXPECT_EQ(read_file(dir_.file("config.json")), config);
        EXPECT_EQ(read_file(dat_path(dir_, first)), dat);
        EXPECT_FALSE(path_exists(dat_path(dir_, second)));
        EXPECT_TRUE(temp_files_under(dir_.path()).empty());
    }
    ASSERT_EQ(uptime_save_state(), 0);  // room again: everything reaches the disk
    restart();
    ASSERT_EQ(ue::s_monitor_count, 2);
    EXPECT_EQ(ue::s_monitors[0].hb_count, 2);
    EXPECT_STREQ(ue::s_monitors[1].id, second.c_str());
    EXPECT_EQ(ue::s_webhook_url, std::string(1000, 'u'));
}

TEST_F(EngineTest, TargetsThatCannotBeReplacedStayAsTheyAre) {
    // A directory where a file belongs cannot be renamed over; a regular
    // file where a monitor's directory belongs stops its heartbeat file.
    std::string id = add_monitor();
    std::filesystem::remove_all(dir_.file("data/" + id));
    write_file(dir_.file("data/" + id), "not a directory");
    std::filesystem::create_directories(dir_.file("config.json"));
    std::filesystem::remove(dir_.file("monitors.json"));
    std::filesystem::create_directories(dir_.file("monitors.json/inside"));
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/b"), 0);
    ASSERT_EQ(uptime_save_state(), 0);
    EXPECT_TRUE(is_directory(dir_.file("config.json")));
    EXPECT_TRUE(is_directory(dir_.file("monitors.json/inside")));
    EXPECT_EQ(read_file(dir_.file("data/" + id)), "not a directory");
    EXPECT_TRUE(temp_files_under(dir_.path()).empty());
    EXPECT_EQ(add_monitor().size(), 36u) << "the engine goes on";
}

TEST(AtomicFileTest, MissingDirectoryFailsWithoutAFile) {
    TempDir dir;
    EXPECT_FALSE(ue::write_file_atomic(dir.file("none/f").c_str(), "x", 1, ue::FileSync::full));
    EXPECT_TRUE(ue::write_file_atomic(dir.file("f").c_str(), "new", 3, ue::FileSync::none));
    EXPECT_EQ(read_file(dir.file("f")), "new");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"f"});
}

// The name of the temporary file that one write makes in dir, seen through
// inotify as it is created; empty when none was seen.
template <typename Write>
std::string temp_name_of(const std::string &dir, Write write) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) return "";
    write();
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(fd, events, sizeof events);
    close(fd);
    for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(events + at);
        if (event->len > 0) return event->name;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    return "";
}

// Links planted at the next temporary names (another user guessing them in a
// shared directory) are neither followed nor replaced: the write skips them,
// and neither the file they point at nor the one a dangling link names is
// touched.
TEST(AtomicFileTest, SymlinkAtATemporaryNameIsNotFollowed) {
    TempDir dir;
    TempDir outside;
    const std::string target = dir.file("f");
    const std::string first = temp_name_of(dir.path(), [&] {
        EXPECT_TRUE(ue::write_file_atomic(target.c_str(), "one", 3, ue::FileSync::none));
    });
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(first, parts, std::regex(R"((.*\.)(\d+))"))) << first;
    const long serial = std::stol(parts[2]);
    const std::string victim = outside.file("victim");
    write_file(victim, "keep me");
    std::vector<std::string> planted;
    for (long next = serial + 1; next <= serial + 4; next++) {
        planted.push_back(dir.file(parts[1].str() + std::to_string(next)));
        const std::string points_at = next % 2 == 0 ? victim : outside.file("made-" + std::to_string(next));
        ASSERT_EQ(symlink(points_at.c_str(), planted.back().c_str()), 0);
    }

    EXPECT_TRUE(ue::write_file_atomic(target.c_str(), "two", 3, ue::FileSync::full));
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_EQ(list_dir(outside.path()), std::vector<std::string>{"victim"});
    for (const std::string &link : planted)
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << link << " was replaced";
}

}  // namespace
