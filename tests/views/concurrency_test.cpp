// Both views against other threads: each view waits for the engine's lock
// and reads the table as the lock's holder left it (seen in every build),
// and both stay whole lists while other threads record results and add and
// delete monitors (a data race there shows in the ThreadSanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

class ViewsConcurrency : public ue_test::EngineTest {};

bool whole_list(const char *text) {
    std::string s(text);
    return s.size() >= 2 && s.front() == '[' && s.back() == ']';
}

// While the test holds the lock, a view called on another thread does not
// return; what the test changed under the lock is in the text it returns.
TEST_F(ViewsConcurrency, ViewsWaitForTheLockAndSeeWhatItsHolderWrote) {
    const std::string id = add_monitor("before");
    const struct {
        std::function<const char *()> view;
        const char *changed;
    } cases[] = {
        {[] { return uptime_monitors_list_json(); }, "\"name\":\"after\""},
        {[&] { return uptime_get_heartbeats_json(id.c_str(), 0); }, "\"time\":1700000000"},
    };
    for (const auto &c : cases) {
        std::future<std::string> text;
        {
            ue::EngineLock lock;
            text = std::async(std::launch::async, [&] { return std::string(c.view()); });
            EXPECT_EQ(text.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
                << "the view returned while another thread held the lock";
            ue::Monitor &m = ue::s_monitors[0];
            std::strcpy(m.name, "after");
            m.heartbeats[0] = {1700000000, STATUS_UP, 1.0f};
            m.hb_head = 1;
            m.hb_count = 1;
        }
        const std::string seen = text.get();
        EXPECT_NE(seen.find(c.changed), std::string::npos) << seen;
    }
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
