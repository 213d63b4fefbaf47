// uptime_check_now against real servers: what it delivers, what it records,
// when it raises the status-change event, and that the lock is free while
// the probe and the webhook run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "checks/webhook.h"
#include "core/monitor_table.h"
#include "core/state.h"
#include "history/history.h"
#include "support/fixtures.h"
#include "support/http_servers.h"

namespace {

using namespace ue;
using ue_test::Gate;
using ue_test::HttpServer;
using ue_test::ReceiverReply;
using ue_test::WebhookReceiver;

constexpr int32_t UNKNOWN_TYPE = 99;  // always down with 0.0, no traffic

// A copy of the monitor's record taken under the lock; null when it is gone.
std::unique_ptr<Monitor> snapshot(const std::string &id) {
    EngineLock lock;
    const int index = find_monitor(id.c_str());
    if (index < 0) return nullptr;
    return std::make_unique<Monitor>(s_monitors[index]);
}

const Heartbeat &newest(const Monitor &m) {
    return m.heartbeats[ring_slot(m, m.hb_count - 1)];
}

// An HTTP target whose answer the test sets: /status answers `code`.
struct SwitchableServer {
    std::atomic<int> code{200};
    HttpServer server{[this](httplib::Server &s) {
        s.Get("/status", [this](const httplib::Request &, httplib::Response &r) { r.status = code.load(); });
    }};
};

// An HTTP target whose requests wait at the gate, then answer 503 (down).
struct HeldFailingServer {
    Gate gate;
    HttpServer server{[this](httplib::Server &s) {
        s.Get("/", [this](const httplib::Request &, httplib::Response &r) {
            gate.pass();
            r.status = 503;
        });
    }};
};

class CheckCycle : public ue_test::EngineTest {
protected:
    int32_t check(const std::string &id) {
        int32_t status = -1;
        double latency = -1.0;
        EXPECT_EQ(uptime_check_now(id.c_str(), &status, &latency), 0) << uptime_last_error();
        return status;
    }
    void set_webhook(const std::string &url) { ASSERT_EQ(uptime_set_webhook_url(url.c_str()), 0); }
    void record(const std::string &id, int32_t status) {
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), status, std::time(nullptr), 1.0), 0);
    }
};

TEST_F(CheckCycle, FailuresReturnMinusOneAndLeaveOutParametersAlone) {
    const std::string id = add_monitor("m", UNKNOWN_TYPE, "x");
    int32_t status = 77;
    double latency = 7.5;
    EXPECT_EQ(uptime_check_now(nullptr, &status, &latency), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
    EXPECT_EQ(uptime_check_now("no-such-id", &status, &latency), -1);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    uptime_engine_cleanup();
    EXPECT_EQ(uptime_check_now(id.c_str(), &status, &latency), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
    EXPECT_EQ(status, 77);
    EXPECT_EQ(latency, 7.5);
}

TEST_F(CheckCycle, CallsWithAReasonFailAsTheirPlainFormsAndLeaveEveryOutParameterAlone) {
    const std::string id = add_monitor("m", UNKNOWN_TYPE, "x");
    int32_t status = 77, reason = 88;
    double latency = 7.5;
    char text[UPTIME_REASON_TEXT_SIZE] = "untouched";
    const auto expect_untouched = [&] {
        EXPECT_EQ(status, 77);
        EXPECT_EQ(latency, 7.5);
        EXPECT_EQ(reason, 88);
        EXPECT_STREQ(text, "untouched");
    };
    EXPECT_EQ(uptime_check_now_reason(nullptr, &status, &latency, &reason, text), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
    EXPECT_EQ(uptime_check_now_reason("no-such-id", &status, &latency, &reason, text), -1);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    EXPECT_EQ(uptime_heartbeat_record_reason("no-such-id", 1, 1, 1.0, REASON_OK, "x"), -1);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    expect_untouched();
    // Every out-parameter may be NULL.
    EXPECT_EQ(uptime_check_now_reason(id.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    uptime_engine_cleanup();
    EXPECT_EQ(uptime_check_now_reason(id.c_str(), &status, &latency, &reason, text), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
    EXPECT_EQ(uptime_heartbeat_record_reason(id.c_str(), 1, 1, 1.0, REASON_OK, nullptr), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
    expect_untouched();
}

TEST_F(CheckCycle, DeliversAndRecordsTheProbeResult) {
    SwitchableServer target;
    const std::string id = add_monitor("web", HTTP, target.server.url("/status"));
    const std::string file = dir_.file("data/" + id + "/heartbeats.dat");
    const std::string file_before = ue_test::read_file(file);
    int32_t status = -1;
    double latency = -1.0;
    const int64_t before = std::time(nullptr);
    ASSERT_EQ(uptime_check_now(id.c_str(), &status, &latency), 0);
    EXPECT_NE(ue_test::read_file(file), file_before);  // the check rewrote the monitor's file
    EXPECT_EQ(status, STATUS_UP);
    EXPECT_GT(latency, 0.0);
    auto m = snapshot(id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, STATUS_UP);
    EXPECT_EQ(m->last_latency_ms, latency);
    EXPECT_GE(m->last_check, before);
    ASSERT_EQ(m->hb_count, 1);
    EXPECT_EQ(newest(*m).status, STATUS_UP);
    EXPECT_EQ(newest(*m).time, m->last_check);

    target.code = 500;  // null out-parameters: the check runs and records the same
    ASSERT_EQ(uptime_check_now(id.c_str(), nullptr, nullptr), 0);
    m = snapshot(id);
    EXPECT_EQ(m->hb_count, 2);
    EXPECT_EQ(m->status, STATUS_DOWN);
}

TEST_F(CheckCycle, OnlyFlipsBetweenUpAndDownRaiseOneEventEach) {
    WebhookReceiver receiver;
    set_webhook(receiver.url());
    SwitchableServer target;
    const std::string id = add_monitor("web \"eu\"", HTTP, target.server.url("/status"));
    const int codes[] = {200, 200, 500, 500, 200};  // first, repeat, flip, repeat, flip
    for (int code : codes) {
        target.code = code;
        check(id);
    }
    const auto events = receiver.requests();
    ASSERT_EQ(events.size(), 2u);
    auto m = snapshot(id);
    ASSERT_EQ(m->hb_count, 5);
    EXPECT_NE(events[0].body.find("\"status\":0,\"status_text\":\"DOWN\""), std::string::npos);
    // The second event is the last check's: its id, name, latency and time.
    EXPECT_EQ(events[1].body,
              build_status_payload(id.c_str(), "web \"eu\"", STATUS_UP, m->last_latency_ms, newest(*m).time));
}

TEST_F(CheckCycle, EmptyWebhookUrlSendsNothingButRecordsAll) {
    WebhookReceiver receiver;
    set_webhook(receiver.url());
    set_webhook("");
    const std::string id = add_monitor("m", UNKNOWN_TYPE, "x");
    record(id, STATUS_UP);
    EXPECT_EQ(check(id), STATUS_DOWN);
    EXPECT_EQ(receiver.requests().size(), 0u);
    EXPECT_EQ(snapshot(id)->hb_count, 2);
}

TEST_F(CheckCycle, PreviousStatusDecidesTheEvent) {
    WebhookReceiver receiver;
    set_webhook(receiver.url());
    const std::string id = add_monitor("m", UNKNOWN_TYPE, "x");
    // previous status stored by the host -> events raised by a DOWN result
    const std::pair<int32_t, size_t> cases[] = {{STATUS_UP, 1}, {STATUS_DOWN, 0}, {STATUS_PENDING, 0},
                                                {7, 1},         {-1, 1},          {256, 1}};
    size_t expected = 0;
    for (auto [previous, events] : cases) {
        record(id, previous);
        EXPECT_EQ(check(id), STATUS_DOWN);
        expected += events;
        EXPECT_EQ(receiver.requests().size(), expected) << previous;
    }
    const auto m = snapshot(id);
    EXPECT_EQ(m->last_latency_ms, 0.0);
    EXPECT_NE(
        receiver.requests().back().body.find("\"status\":0,\"status_text\":\"DOWN\",\"latency_ms\":0.00"),
        std::string::npos);
}

// The flip is judged against the status the check started from: a result
// the host records while the probe runs does not change what the probe's
// result is compared with.
TEST_F(CheckCycle, EventComparesWithTheStatusFromBeforeTheProbe) {
    WebhookReceiver receiver;
    set_webhook(receiver.url());
    HeldFailingServer failing;
    Gate &gate = failing.gate;
    const std::string id = add_monitor("m", HTTP, failing.server.url("/"));
    record(id, STATUS_UP);
    std::thread checker([&] { EXPECT_EQ(check(id), STATUS_DOWN); });
    EXPECT_TRUE(gate.wait_arrivals(1));
    record(id, STATUS_DOWN);  // the host's own result, while the probe is held
    gate.open();
    checker.join();
    const auto events = receiver.requests();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].body.find("\"status\":0,\"status_text\":\"DOWN\""), std::string::npos);
}

TEST_F(CheckCycle, HeartbeatCarriesTheTimeTheProbeEnded) {
    const int64_t started = std::time(nullptr);
    HttpServer slow([&](httplib::Server &s) {
        s.Get("/", [&](const httplib::Request &, httplib::Response &) {
            while (std::time(nullptr) <= started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    });
    const std::string id = add_monitor("m", HTTP, slow.url("/"));
    EXPECT_EQ(check(id), STATUS_UP);
    EXPECT_GT(newest(*snapshot(id)).time, started);
}

TEST_F(CheckCycle, MonitorDeletedDuringTheProbeRecordsNothingButStillNotifies) {
    WebhookReceiver receiver;
    set_webhook(receiver.url());
    HeldFailingServer slow;
    Gate &gate = slow.gate;
    const std::string id = add_monitor("doomed", HTTP, slow.server.url("/"));
    const std::string later = add_monitor("later", UNKNOWN_TYPE, "x");  // moves into the deleted slot
    record(id, STATUS_UP);
    const std::string file = dir_.file("data/" + id + "/heartbeats.dat");

    int rc = -1;
    int32_t status = -1;
    double latency = -1.0;
    std::thread checker([&] { rc = uptime_check_now(id.c_str(), &status, &latency); });
    EXPECT_TRUE(gate.wait_arrivals(1));
    EXPECT_EQ(uptime_monitor_delete(id.c_str()), 0);
    const bool file_kept = ue_test::path_exists(file);
    const std::string file_before = ue_test::read_file(file);
    gate.open();
    checker.join();
    EXPECT_EQ(ue_test::path_exists(file), file_kept);  // not written again, nor made anew
    EXPECT_EQ(ue_test::read_file(file), file_before);

    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, STATUS_DOWN);
    EXPECT_GT(latency, 0.0);
    EXPECT_FALSE(snapshot(id));
    EXPECT_EQ(snapshot(later)->hb_count, 0);
    const auto events = receiver.requests();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].body.find("\"monitor_id\":\"" + id + "\",\"name\":\"doomed\",\"status\":0"),
              std::string::npos)
        << events[0].body;
}

// While one check is held inside its probe, or inside its webhook request,
// every other call goes through at once: each returns well within a second,
// long before libcurl's own limit (3 s, 5 s) could have ended a held request
// that kept the lock, and the held check is still under way when they are done.
using Clock = std::chrono::steady_clock;
constexpr auto OTHER_CALL_LIMIT = std::chrono::milliseconds(1000);

template <typename Call>
auto timed(const char *what, Call call) {
    const auto start = Clock::now();
    auto result = call();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, OTHER_CALL_LIMIT)
        << what << " waited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms for the held check";
    return result;
}

void other_calls_complete(const std::string &busy_id) {
    char added[UPTIME_ID_BUFFER_SIZE];
    const auto now = std::time(nullptr);
    ASSERT_EQ(timed("add", [&] { return uptime_monitor_add("other", UNKNOWN_TYPE, "x", 30, added); }), 0);
    int32_t status = -1;  // first check: no event
    ASSERT_EQ(timed("check", [&] { return uptime_check_now(added, &status, nullptr); }), 0);
    ASSERT_EQ(timed("record", [&] { return uptime_heartbeat_record(added, STATUS_UP, now, 2.0); }), 0);
    ASSERT_EQ(timed("record", [&] { return uptime_heartbeat_record(busy_id.c_str(), STATUS_UP, now, 2.0); }),
              0);
    EXPECT_EQ(timed("percent", [&] { return uptime_get_percent_90d(added); }), 50.0);
    EXPECT_NE(std::string(timed("list", [] { return uptime_monitors_list_json(); })).find(added),
              std::string::npos);
    EXPECT_NE(std::string(timed("heartbeats", [&] { return uptime_get_heartbeats_json(added, 0); })), "[]");
    ASSERT_EQ(timed("save", [] { return uptime_save_state(); }), 0);
    ASSERT_EQ(timed("delete", [&] { return uptime_monitor_delete(added); }), 0);
}

// Checks the monitor on another thread and makes the other calls while that
// check is held at the gate.
void other_calls_complete_while_held(Gate &gate, const std::string &held_id) {
    std::atomic<bool> returned{false};
    std::thread checker([&] {
        EXPECT_EQ(uptime_check_now(held_id.c_str(), nullptr, nullptr), 0);
        returned = true;
    });
    const bool held = gate.wait_arrivals(1);
    EXPECT_TRUE(held);
    if (held) other_calls_complete(held_id);
    EXPECT_FALSE(returned) << "the held check ended before the others were done";
    gate.open();
    checker.join();
    EXPECT_FALSE(gate.timed_out());
}

TEST_F(CheckCycle, LockIsFreeWhileTheProbeRuns) {
    Gate gate;
    HttpServer slow([&](httplib::Server &s) { s.Get("/", [&](auto &, auto &) { gate.pass(); }); });
    other_calls_complete_while_held(gate, add_monitor("slow", HTTP, slow.url("/")));
}

TEST_F(CheckCycle, LockIsFreeWhileTheWebhookIsPosted) {
    Gate gate;
    WebhookReceiver receiver(ReceiverReply{200, "", "", &gate});
    set_webhook(receiver.url());
    const std::string id = add_monitor("flips", UNKNOWN_TYPE, "x");
    record(id, STATUS_UP);
    other_calls_complete_while_held(gate, id);
    EXPECT_EQ(receiver.requests().size(), 1u);
}

}  // namespace
