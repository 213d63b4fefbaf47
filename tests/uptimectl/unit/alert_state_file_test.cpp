// alerts.json on the disk: an unreadable one is set aside without replacing
// anything, also where the file system lacks RENAME_NOREPLACE, and its
// temporary file is locked until the rename.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "alerts/alert_state_file.h"

namespace {

// While set, renameat2 answers RENAME_NOREPLACE as a file system without it
// does.
std::atomic<bool> no_replace_missing{false};

// Each rename of an alerts.json temporary file: whether another open file
// could lock it just then.
std::atomic<int> temp_renames{0};
std::atomic<int> temp_renames_unlocked{0};

template <typename Function>
Function real_function(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The calls the code under test makes, defined in this executable in front
// of the C library's.
extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to,
                         unsigned flags) noexcept {
    using Real = int (*)(int, const char *, int, const char *, unsigned);
    static const Real real = real_function<Real>("renameat2");
    if (no_replace_missing && (flags & RENAME_NOREPLACE) != 0) {
        errno = EINVAL;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

extern "C" int rename(const char *from, const char *to) noexcept {
    using Real = int (*)(const char *, const char *);
    static const Real real = real_function<Real>("rename");
    if (std::strstr(from, "alerts.json.tmp.") != nullptr) {
        temp_renames++;
        const int fd = open(from, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) temp_renames_unlocked++;
            close(fd);
        }
    }
    return real(from, to);
}

namespace uptimectl {
namespace {

namespace fs = std::filesystem;

class AlertStateFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/alert-state-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        no_replace_missing = false;
        fs::remove_all(dir_);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void put(const std::string &name, const std::string &text) const { std::ofstream(path(name)) << text; }
    std::string text_of(const std::string &name) const {
        std::ostringstream out;
        out << std::ifstream(path(name)).rdbuf();
        return out.str();
    }

    std::string dir_;
};

TEST_F(AlertStateFileTest, UnreadableFileIsSetAsideWithOrWithoutNoReplace) {
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "without RENAME_NOREPLACE" : "with RENAME_NOREPLACE");
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        // The names of this second and the next are taken: neither may be
        // replaced, so the file goes to the first free one after them.
        const long long now = static_cast<long long>(std::time(nullptr));
        for (long long t = now; t <= now + 1; t++)
            put("alerts.json.unreadable." + std::to_string(t), "older");
        put("alerts.json", "{\"version\": 1, \"monitors\": [");
        no_replace_missing = missing;
        std::string note;
        const AlertStateFile state = load_alert_state(dir_, note);
        no_replace_missing = false;

        EXPECT_TRUE(state.monitors.empty());
        EXPECT_NE(note.find("set it aside as"), std::string::npos) << note;
        EXPECT_FALSE(fs::exists(path("alerts.json")));
        for (long long t = now; t <= now + 1; t++)
            EXPECT_EQ(text_of("alerts.json.unreadable." + std::to_string(t)), "older");
        int moved = 0;
        for (const auto &entry : fs::directory_iterator(dir_))
            if (text_of(entry.path().filename()) == "{\"version\": 1, \"monitors\": [") moved++;
        EXPECT_EQ(moved, 1);
    }
}

TEST_F(AlertStateFileTest, TemporaryFileIsLockedUntilTheRename) {
    temp_renames = 0;
    temp_renames_unlocked = 0;
    write_alert_state(dir_, alert_state_text({}));
    EXPECT_EQ(temp_renames, 1);
    EXPECT_EQ(temp_renames_unlocked, 0);
    std::string note;
    load_alert_state(dir_, note);
    EXPECT_EQ(note, "");
    // Only the file itself is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AlertStateFileTest, ResultReasonsOutlastARestartAndOlderFilesLoadWithout) {
    AlertStateFile state;
    MonitorAlertState &down = state.monitors["m1"];
    down.subject = {"m1", "api", "HTTP", "http://127.0.0.1:1/"};
    down.open = true;
    down.result_reason = "http_status";
    down.result_reason_text = "HTTP 503";
    Notification opened = current_opened(down, 100);
    opened.event_id = "m1.1.opened.0";
    state.pending["webhook"].push_back(opened);
    write_alert_state(dir_, alert_state_text(state));

    std::string note;
    const AlertStateFile back = load_alert_state(dir_, note);
    ASSERT_EQ(note, "");
    const MonitorAlertState &s = back.monitors.at("m1");
    EXPECT_EQ(s.result_reason, "http_status");
    EXPECT_EQ(s.result_reason_text, "HTTP 503");
    const Notification &n = back.pending.at("webhook").at(0);
    EXPECT_EQ(n.result_reason, "http_status");
    EXPECT_EQ(n.result_reason_text, "HTTP 503");

    // A file of a version that kept no reasons: the same alert, reason unknown.
    put("alerts.json", R"({"version": 1,
  "monitors": [{"monitor_id": "m1", "name": "api", "type": "HTTP", "target": "http://127.0.0.1:1/",
    "failures": 2, "successes": 0, "since": 90, "latency_ms": 1.5, "open": true, "alert_number": 1,
    "opened_at": 95, "last_sent": 95, "reminders": 0, "flapping": false, "quiet": false}],
  "pending": {"webhook": [{"event_id": "m1.1.opened.0", "kind": "opened", "monitor_id": "m1",
    "name": "api", "type": "HTTP", "target": "http://127.0.0.1:1/", "alert_number": 1, "since": 90,
    "failures": 2, "latency_ms": 1.5, "time": 95, "reason": ""}]}})");
    const AlertStateFile older = load_alert_state(dir_, note);
    ASSERT_EQ(note, "");
    EXPECT_TRUE(older.monitors.at("m1").open);
    EXPECT_EQ(older.monitors.at("m1").result_reason, "");
    EXPECT_EQ(older.pending.at("webhook").at(0).event_id, "m1.1.opened.0");
    EXPECT_EQ(older.pending.at("webhook").at(0).result_reason, "");
}

}  // namespace
}  // namespace uptimectl
