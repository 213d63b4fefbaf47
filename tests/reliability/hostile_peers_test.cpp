// Hostile peers on loopback: each probe and each webhook request ends within
// its time limit (HTTP 5 s, TCP 3 s, webhook 3 s) against a peer that stalls
// it, the check's result is a down with the measured wait, and no descriptor
// or thread is left behind. Each case is a test of its own, so ctest -j runs
// their waits side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "loopback_peers.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace ue_test {
namespace {

using namespace std::chrono_literals;

// Bound checks, not speed goals: the limit itself must end the wait, neither
// earlier nor a second later. The slack covers scheduling on a loaded machine
// and stays below any other round limit (a 3 s wait stretched to 3.5 s, a
// 5 s one to 5.5 s, fails).
constexpr double SLACK_MS = 450.0;

struct HostileCase {
    const char *name;
    PeerBehaviour peer;
    int32_t type;      // the monitor's type; 99 (no probe) when the webhook is the one at risk
    bool via_webhook;  // the peer is the webhook receiver of a flip to down
    double limit_ms;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

class HostilePeer : public EngineTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePeer, CheckEndsWithinItsLimitAndLeavesNothingBehind) {
    const HostileCase &c = GetParam();
    LoopbackPeer peer(c.peer);
    const std::string target = c.type == TCP_PORT ? peer.host_port() : peer.url("/slow");
    const std::string id = add_monitor(c.name, c.type, c.via_webhook ? "unused" : target);
    if (c.via_webhook) {
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, std::time(nullptr), 1.0), 0);
        ASSERT_EQ(uptime_set_webhook_url(peer.url("/hook").c_str()), 0);
    }
    const int fds_before = count_open_fds();
    const int threads_before = count_threads();

    int32_t status = -1;
    double latency = -1.0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(uptime_check_now(id.c_str(), &status, &latency), 0);
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(status, STATUS_DOWN);
    EXPECT_LT(elapsed_ms, c.limit_ms + SLACK_MS);
    if (c.via_webhook) {
        EXPECT_EQ(latency, 0.0);  // type 99 runs no probe; the wait was the webhook's
        EXPECT_GE(elapsed_ms, c.limit_ms - 100.0);
    } else {
        EXPECT_GE(latency, c.limit_ms - 100.0);
        EXPECT_LT(latency, c.limit_ms + SLACK_MS);
    }
    // The result was recorded like any other.
    const std::string beats = uptime_get_heartbeats_json(id.c_str(), 1);
    EXPECT_NE(beats.find("\"status\":0"), std::string::npos) << beats;

    if (c.peer != PeerBehaviour::full_backlog) {
        EXPECT_GE(peer.accepted(), 1);
        EXPECT_TRUE(peer.wait_closed(1, 3s)) << "the engine kept its connection open";
    }
    // The peer's own side closes on its thread a moment later; wait for it, boundedly.
    for (int i = 0; i < 100 && (count_open_fds() != fds_before || count_threads() != threads_before); i++)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_EQ(count_threads(), threads_before);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, HostilePeer,
    ::testing::Values(
        HostileCase{"http_trickled_headers", PeerBehaviour::trickle_headers, HTTP, false, 5000.0},
        HostileCase{"http_endless_body", PeerBehaviour::endless_body, HTTP, false, 5000.0},
        HostileCase{"http_never_answers", PeerBehaviour::never_answers, HTTP, false, 5000.0},
        HostileCase{"http_full_accept_queue", PeerBehaviour::full_backlog, HTTP, false, 3000.0},
        HostileCase{"tcp_full_accept_queue", PeerBehaviour::full_backlog, TCP_PORT, false, 3000.0},
        HostileCase{"webhook_never_reads", PeerBehaviour::never_reads, 99, true, 3000.0},
        HostileCase{"webhook_full_accept_queue", PeerBehaviour::full_backlog, 99, true, 3000.0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace ue_test
