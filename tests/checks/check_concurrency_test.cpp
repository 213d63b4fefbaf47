// Checks from several threads at once, of different monitors and of the
// same one, while other threads add, delete, record and read. Run under
// ThreadSanitizer this shows the cycle's two critical sections suffice.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "core/monitor_table.h"
#include "core/state.h"
#include "support/fixtures.h"
#include "support/http_servers.h"

namespace {

using namespace ue;

class CheckConcurrency : public ue_test::EngineTest {};

int32_t held_heartbeats(const std::string &id) {
    EngineLock lock;
    const int index = find_monitor(id.c_str());
    return index < 0 ? -1 : s_monitors[index].hb_count;
}

TEST_F(CheckConcurrency, ChecksRunAlongsideEveryOtherCall) {
    ue_test::WebhookReceiver receiver;
    ASSERT_EQ(uptime_set_webhook_url(receiver.url().c_str()), 0);
    ue_test::HttpServer server([](httplib::Server &s) { s.Get("/", [](auto &, auto &) {}); });

    constexpr int kCheckers = 4;
    constexpr int kRounds = 15;
    const std::string shared = add_monitor("shared", DNS, "localhost");
    const std::string targets[kCheckers] = {server.url("/"), "127.0.0.1:" + std::to_string(server.port()),
                                            "localhost", "x"};
    const int32_t types[kCheckers] = {HTTP, TCP_PORT, DNS, 99};
    std::vector<std::string> own;
    for (int i = 0; i < kCheckers; i++)
        own.push_back(add_monitor("own" + std::to_string(i), types[i], targets[i]));

    std::atomic<bool> checking{true};
    std::atomic<int> records{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCheckers; i++) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; round++) {
                int32_t status = -1;
                double latency = -1.0;
                EXPECT_EQ(uptime_check_now(own[static_cast<std::size_t>(i)].c_str(), &status, &latency), 0);
                EXPECT_EQ(status, types[static_cast<std::size_t>(i)] == 99 ? STATUS_DOWN : STATUS_UP);
                EXPECT_EQ(uptime_check_now(shared.c_str(), nullptr, nullptr), 0);
            }
        });
    }
    // Flips the own monitors' statuses so that checks raise events; few
    // enough that no ring fills up.
    std::thread recorder([&] {
        for (int n = 0; checking && n < 400; n++) {
            const int32_t status = n % 2 == 0 ? STATUS_UP : STATUS_DOWN;
            if (uptime_heartbeat_record(own[static_cast<std::size_t>(n % kCheckers)].c_str(), status,
                                        std::time(nullptr), 3.0) == 0)
                records++;
            std::this_thread::yield();
        }
    });
    // Changes the table under the checks and reads it, and checks monitors
    // that may be deleted before their probe ends.
    std::thread churn([&] {
        for (int n = 0; checking; n++) {
            char id[UPTIME_ID_BUFFER_SIZE];
            ASSERT_EQ(uptime_monitor_add("churn", DNS, "localhost", 10, id), 0);
            std::thread doomed([&] { (void)uptime_check_now(id, nullptr, nullptr); });
            EXPECT_NE(uptime_monitors_list_json(), nullptr);
            EXPECT_NE(uptime_get_heartbeats_json(shared.c_str(), 10), nullptr);
            EXPECT_EQ(uptime_monitor_delete(id), 0);
            doomed.join();
        }
    });
    for (auto &t : threads) t.join();
    checking = false;
    recorder.join();
    churn.join();

    EXPECT_EQ(held_heartbeats(shared), kCheckers * kRounds);
    int32_t own_total = 0;
    for (const auto &id : own) own_total += held_heartbeats(id);
    EXPECT_EQ(own_total, kCheckers * kRounds + records.load());
}

}  // namespace
