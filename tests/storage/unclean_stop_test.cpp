// The last result after a stop that never saved: the heartbeat file is
// written after every check, monitors.json only at add, delete, save and
// stop, so a start takes each monitor's status, latency and check time from
// its newest heartbeat when that is later than the table's last_check.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/state.h"
#include "storage_support.h"
#include "support/http_servers.h"

using namespace ue_test;

namespace {

struct NewestBeat {
    const char *label;
    int32_t count, head;  // the ring's header; the newest heartbeat lies in slot head - 1
    int64_t time;
    uint8_t status;
    float latency;
    bool taken;  // the monitor's last result is this heartbeat; else the table's stays
};

TEST_F(StorageTest, NewestHeartbeatLaterThanTheTableIsTheLastResult) {
    // The table says up at 1000 with 5.0 ms.
    const NewestBeat cases[] = {
        {"later, down", 2, 2, 2000, 0, 7.5f, true},
        {"later, in a full ring's last slot", 4096, 0, 1500, 0, 2.25f, true},
        {"later, a host's status byte", 1, 1, 1001, 44, 0.5f, true},
        {"same second", 2, 2, 1000, 0, 7.5f, false},
        {"earlier: results recorded after the file was written", 2, 2, 999, 0, 7.5f, false},
        {"no heartbeat at all", 0, 0, 2000, 0, 7.5f, false},
    };
    for (const NewestBeat &c : cases) {
        SCOPED_TRACE(c.label);
        put("monitors.json",
            R"([{"id": "m", "type": 99, "status": 1, "last_latency_ms": 5.0, "last_check": 1000}])");
        std::string dat = dat_image(c.count, c.head);
        put_heartbeat(dat, 0, 900, 1, 4.0f);
        put_heartbeat(dat, (c.head + 4095) % 4096, c.time, c.status, c.latency);
        put("data/m/heartbeats.dat", dat);
        start();
        ASSERT_EQ(ue::s_monitor_count, 1);
        const ue::Monitor &m = ue::s_monitors[0];
        EXPECT_EQ(m.status, c.taken ? c.status : 1);
        EXPECT_EQ(m.last_latency_ms, c.taken ? c.latency : 5.0);
        EXPECT_EQ(m.last_check, c.taken ? c.time : 1000);
        EXPECT_EQ(m.hb_count, c.count);
        uptime_engine_cleanup();
    }
}

TEST_F(EngineTest, OrderlyStopChangesNothingAtTheNextStart) {
    const std::string id = add_monitor("m", 99);
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 4000, 2.0), 0);
    // A status beyond a byte and a latency beyond a float: the heartbeat
    // holds less than the table, which must stay as it is.
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 300, 5000, 1.23456789), 0);
    const std::string before = uptime_monitors_list_json();
    restart();
    EXPECT_EQ(uptime_monitors_list_json(), before);
}

// Waits until the wall clock has moved to the next second, so that a result
// is later than the one saved before it.
void next_second() {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(UncleanStop, FlipBeforeAKillIsNotForgotten) {
    TempDir dir;
    const std::string up_flag = dir.file("target-up");
    write_file(up_flag, "");
    HttpServer target([&](httplib::Server &s) {
        s.Get("/health", [&](const httplib::Request &, httplib::Response &r) {
            r.status = path_exists(up_flag) ? 200 : 503;
        });
    });
    WebhookReceiver receiver;
    const std::string storage = dir.file("storage");

    // A host that checks up, saves, checks down and is killed without stopping.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char id[UPTIME_ID_BUFFER_SIZE];
        int32_t status = -1;
        uptime_engine_init(storage.c_str());
        uptime_set_webhook_url(receiver.url().c_str());
        uptime_monitor_add("api", HTTP, target.url("/health").c_str(), 60, id);
        uptime_check_now(id, &status, nullptr);
        if (status != STATUS_UP) _exit(10);
        uptime_save_state();
        next_second();
        unlink(up_flag.c_str());
        uptime_check_now(id, &status, nullptr);
        if (status != STATUS_DOWN) _exit(11);
        kill(getpid(), SIGKILL);
        _exit(12);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "the host ended with " << WEXITSTATUS(wstatus);
    ASSERT_EQ(receiver.requests().size(), 1u);
    EXPECT_NE(receiver.requests()[0].body.find("\"status_text\":\"DOWN\""), std::string::npos);

    ASSERT_EQ(uptime_engine_init(storage.c_str()), 0);
    ASSERT_EQ(ue::s_monitor_count, 1);
    EXPECT_EQ(ue::s_monitors[0].status, STATUS_DOWN);
    write_file(up_flag, "");
    int32_t status = -1;
    ASSERT_EQ(uptime_check_now(ue::s_monitors[0].id, &status, nullptr), 0);
    EXPECT_EQ(status, STATUS_UP);
    uptime_engine_cleanup();
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 2u) << "the recovery was not posted";
    EXPECT_NE(requests[1].body.find("\"status_text\":\"UP\""), std::string::npos);
}

}  // namespace
