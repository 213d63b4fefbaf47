// Both views called while other threads record results and add and delete
// monitors. Meant for the ThreadSanitizer build; in the others it checks the
// texts stay whole lists.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

class ViewsConcurrency : public ue_test::EngineTest {};

bool whole_list(const char *text) {
    std::string s(text);
    return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

TEST_F(ViewsConcurrency, ViewsWhileOthersRecordAndDelete) {
    const std::string steady = add_monitor("steady");
    std::atomic<bool> done{false};
    std::atomic<int> bad_texts{0};

    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // records into the steady monitor
        for (int i = 0; i < 3000; i++)
            uptime_heartbeat_record(steady.c_str(), i % 2, 1700000000 + i, i * 0.5);
    });
    threads.emplace_back([&] {  // adds, records into and deletes others
        for (int i = 0; i < 100; i++) {
            char id[UPTIME_ID_BUFFER_SIZE] = {};
            if (uptime_monitor_add("churn", DNS, "localhost", 10, id) != 0) continue;
            uptime_heartbeat_record(id, 1, 1700000000 + i, 1.0);
            uptime_monitor_delete(id);
        }
    });
    // Each view has one reader of its text, as the host contract asks.
    threads.emplace_back([&] {
        while (!done.load())
            if (!whole_list(uptime_monitors_list_json())) bad_texts++;
    });
    threads.emplace_back([&] {
        while (!done.load())
            if (!whole_list(uptime_get_heartbeats_json(steady.c_str(), 50))) bad_texts++;
    });
    threads[0].join();
    threads[1].join();
    done.store(true);
    threads[2].join();
    threads[3].join();
    EXPECT_EQ(bad_texts.load(), 0);
}

}  // namespace
