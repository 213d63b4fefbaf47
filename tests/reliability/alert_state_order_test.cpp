// The alert state on disk against a crash: the notice of an alert goes out
// only once alerts.json, synced, says the alert is open, and a run of
// results toward a threshold survives a kill. The order of file operations is watched
// through the fault-injection preload (faultinject.c), which the CTest entry
// sets; without it the test that needs it skips.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "alert_receiver.h"
#include "alerts/alert_center.h"
#include "alerts/alert_state_file.h"
#include "fault_control.h"
#include "support/fixtures.h"

namespace uptimectl {
namespace {

using namespace std::chrono_literals;
using uptimectl_test::AlertReceiver;

const MonitorInfo WEB{"m1", "web", 0, "HTTP", "http://example.invalid/", 60, 0, 0.0, 0, 100.0};

AlertConfig config_for(const std::vector<ReceiverConfig> &receivers) {
    AlertConfig config;
    config.receivers = receivers;
    config.context.instance = "test";
    return config;
}

// Empty when the log ends with a temporary file written, synced, renamed
// onto alerts.json and the directory synced, in that order; else what is
// amiss.
std::string last_write_is_durable(const std::string &log, const std::string &dir) {
    const std::vector<ue_test::Operation> ops = ue_test::parse_log(log);
    const std::string target = dir + "/" + ALERT_STATE_FILE_NAME;
    std::size_t rename = ops.size();
    for (std::size_t i = ops.size(); i-- > 0;)
        if (ops[i].op == "rename" && ops[i].other == target) {
            rename = i;
            break;
        }
    if (rename == ops.size()) return "alerts.json was never replaced";
    const std::string temp = ops[rename].path;
    bool written = false, synced = false;
    for (std::size_t k = 0; k < rename; ++k) {
        if (ops[k].path != temp) continue;
        if (ops[k].op == "write") written = true, synced = false;
        if (ops[k].op == "fsync") synced = true;
    }
    if (!written || !synced) return "renamed before its last write was synced";
    for (std::size_t k = rename + 1; k < ops.size(); ++k)
        if (ops[k].op == "fsync" && ops[k].path == dir) return {};
    return "the directory was not synced after the rename";
}

TEST(AlertStateOrder, TheFileHoldsAnAlertBeforeItsNoticeIsSent) {
    const ue_test::FaultControl faults = ue_test::find_fault_control();
    if (!faults.loaded()) GTEST_SKIP() << "faultinject preload not loaded";
    ue_test::TempDir dir;
    AlertReceiver receiver;
    const std::string state_path = dir.path() + "/" + ALERT_STATE_FILE_NAME;
    // What the disk says when the notice arrives.
    receiver.on_arrival([&] {
        const std::string log = faults.log();
        return last_write_is_durable(log, dir.path()) + "|" + ue_test::read_file(state_path);
    });
    AlertCenter center(config_for({{ReceiverKind::json, receiver.url("/hook"), {}}}), dir.path(), {WEB});
    faults.arm(dir.path().c_str(), "any", 0, 0);
    center.observe(WEB.id, WEB.name, 0, 1.0, 1000);

    // The write of the opening is held with its temporary file just open:
    // nothing may be sent meanwhile.
    faults.hold((state_path + ".tmp." + std::to_string(getpid()) + ".*").c_str());
    std::thread second([&] { center.observe(WEB.id, WEB.name, 0, 1.0, 1010); });
    const bool held = faults.wait_held(10) == 1;
    if (held) std::this_thread::sleep_for(300ms);
    const std::size_t sent_while_held = receiver.posts("/hook").size();
    faults.release();
    second.join();
    ASSERT_TRUE(held) << "the opening was never written";
    EXPECT_EQ(sent_while_held, 0u) << "the notice went out before the file said so";

    ASSERT_TRUE(receiver.wait_posts("/hook", 1));
    faults.arm(nullptr, nullptr, 0, 0);
    const std::string seen = receiver.posts("/hook").front().seen;
    const std::string order = seen.substr(0, seen.find('|'));
    EXPECT_EQ(order, "") << seen;
    std::string note;
    AlertStateFile on_disk;
    {
        // The file as the receiver saw it, read the way a restart reads it.
        ue_test::TempDir copy;
        ue_test::write_file(copy.path() + "/" + ALERT_STATE_FILE_NAME, seen.substr(seen.find('|') + 1));
        on_disk = load_alert_state(copy.path(), note);
    }
    EXPECT_EQ(note, "");
    ASSERT_EQ(on_disk.monitors.count(WEB.id), 1u) << seen;
    EXPECT_TRUE(on_disk.monitors[WEB.id].open) << seen;
    EXPECT_EQ(on_disk.monitors[WEB.id].alert_number, 1) << seen;
}

// Reads one byte from `fd` within `limit`; false on a timeout or an end.
bool read_byte(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(fd, &byte, 1) == 1;
}

// A run of results toward a threshold, cut by a kill: the result after the
// restart is the next of the same run, and makes the notice the run was
// heading for, dated from its first result.
TEST(AlertStateOrder, ARunTowardAThresholdSurvivesAKill) {
    struct Case {
        const char *label;
        AlertPolicy policy;
        std::vector<int32_t> before_kill;  // statuses, 5 s apart from 1000 on
        int32_t after_restart;
        const char *notice;
        bool open;
    };
    const Case cases[] = {
        {"failures toward opening", {3, 1, 0, true}, {0, 0}, 0, R"("kind":"opened")", true},
        {"successes toward resolving", {1, 3, 0, true}, {0, 1, 1}, 1, R"("kind":"resolved")", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ue_test::TempDir dir;
        AlertConfig config = config_for({});
        config.policy = c.policy;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The results taken, then killed with the center still running.
            AlertCenter center(config, dir.path(), {WEB});
            for (std::size_t i = 0; i < c.before_kill.size(); ++i)
                center.observe(WEB.id, WEB.name, c.before_kill[i], 1.0, 1000 + 5 * static_cast<int64_t>(i));
            if (write(ready[1], "x", 1) != 1) _exit(2);
            for (;;) pause();
        }
        close(ready[1]);
        const bool observed = read_byte(ready[0], 10s);
        close(ready[0]);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(observed) << "the child never took its results";
        ASSERT_TRUE(WIFSIGNALED(status));

        AlertReceiver receiver;
        config.receivers = {{ReceiverKind::json, receiver.url("/hook"), {}}};
        {
            AlertCenter center(config, dir.path(), {WEB});
            center.observe(WEB.id, WEB.name, c.after_restart, 1.0, 1100);
            std::string note;
            AlertStateFile on_disk = load_alert_state(dir.path(), note);
            ASSERT_EQ(on_disk.monitors[WEB.id].open, c.open) << "the run before the kill was lost";
            ASSERT_TRUE(receiver.wait_posts("/hook", 1));
        }
        const std::string body = receiver.posts("/hook").front().body;
        EXPECT_NE(body.find(c.notice), std::string::npos) << body;
        EXPECT_NE(body.find(R"("since":"1970-01-01T00:16:40Z")"), std::string::npos) << body;
    }
}

}  // namespace
}  // namespace uptimectl
