// The interrupted-call retries: a signal that lands in a wait never ends it
// early.
#include "base/robust.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> s_signals{0};

// Runs on the waiter thread in the middle of its poll, so it does nothing but raise a lock-free
// counter.
void count_signal(int) {
    s_signals++;
}

TEST(RobustPoll, EndlessWaitOutlastsSignalsUntilReady) {
    struct sigaction action {};
    action.sa_handler = count_signal;  // no SA_RESTART: poll fails with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    // -2 means the wait has not returned; poll itself yields -1, 0 or a count, so no real result
    // looks like it.
    std::atomic<int> ready{-2};
    short revents = 0;
    std::thread waiter([&] {
        pollfd p{fds[0], POLLIN, 0};
        ready = ue::robust_poll(&p, 1, -1);
        revents = p.revents;
    });
    const pthread_t target = waiter.native_handle();
    // One signal could land before the waiter reaches poll, so up to ten go out, 10 ms apart; a
    // wait that ends early stops the loop.
    for (int i = 0; i < 10 && ready == -2; i++) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ready, -2) << "the wait ended before anything was written";
    // This byte is what ends the endless wait, so it must come before the join.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    waiter.join();
    EXPECT_GT(s_signals, 0);
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(revents & POLLIN, POLLIN);
    close(fds[0]);
    close(fds[1]);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
