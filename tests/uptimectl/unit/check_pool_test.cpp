// The pool of a round of checks: its size, every job checked once, and a
// stop signal that lets the checks under way end and starts no other.
#include "loop/check_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace uptimectl {
namespace {

using namespace std::chrono_literals;

TEST(CheckPool, RunsAsManyChecksAtOnceAsItsSizeAndEachJobOnce) {
    struct Case {
        std::size_t jobs;
        unsigned threads;
        std::size_t at_once;
    };
    for (const Case c : {Case{5, 2, 2}, Case{3, 8, 3}, Case{4, 0, 1}, Case{1, 1, 1}, Case{0, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs, " << c.threads << " threads");
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0, most = 0, started = 0;
        std::vector<int> checked(c.jobs, 0), reported(c.jobs, 0);
        const bool interrupted = run_check_pool(
            c.jobs, c.threads,
            [&](std::size_t i) {
                std::unique_lock lock(mutex);
                ++checked[i];
                ++started;
                most = std::max(most, ++running);
                changed.notify_all();
                // Held until the pool's full size runs at once (or no job is
                // left to start), then a while longer, in which a pool too
                // large would start one more.
                changed.wait_for(lock, 2s, [&] { return running >= c.at_once || started == c.jobs; });
                changed.wait_for(lock, 50ms, [&] { return running > c.at_once; });
                --running;
                CheckOutcome o;
                o.index = 999;  // the pool sets it
                return o;
            },
            [&](const CheckOutcome &o) {
                std::lock_guard lock(mutex);
                ++reported.at(o.index);
            },
            nullptr);
        EXPECT_FALSE(interrupted);
        EXPECT_EQ(most, c.at_once);
        EXPECT_EQ(checked, std::vector<int>(c.jobs, 1));
        EXPECT_EQ(reported, std::vector<int>(c.jobs, 1));
    }
}

TEST(CheckPool, AStopSignalLetsTheCheckUnderWayEndAndStartsNoOther) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    StopSignal stop(term);
    std::vector<std::size_t> reported;
    const bool interrupted = run_check_pool(
        3, 1,
        [&](std::size_t i) {
            if (i == 0) {
                kill(getpid(), SIGTERM);
                // Until the waiting thread has taken the signal, and a while
                // for it to tell the pool.
                sigset_t pending;
                for (int n = 0; n < 200 && sigpending(&pending) == 0 && sigismember(&pending, SIGTERM) == 1;
                     ++n)
                    std::this_thread::sleep_for(10ms);
                std::this_thread::sleep_for(100ms);
            }
            return CheckOutcome{};
        },
        [&](const CheckOutcome &o) { reported.push_back(o.index); }, &stop);
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(reported, std::vector<std::size_t>{0});
}

}  // namespace
}  // namespace uptimectl
