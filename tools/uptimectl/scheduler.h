// The check scheduler: a pool of worker threads that checks each monitor
// whenever its interval has passed since its previous check began. A worker
// busy with a slow target holds up only that monitor; the others go on.
#ifndef UPTIMECTL_SCHEDULER_H
#define UPTIMECTL_SCHEDULER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace uptimectl {

struct ScheduledMonitor {
    std::string id;
    int64_t interval_sec = 60;
    int64_t last_check = 0;  // Unix seconds of its latest result; 0 when never checked
    int64_t status = 2;      // its status before the first check of this run
};

struct CheckOutcome {
    std::size_t index = 0;  // position in the scheduler's monitor list
    bool ok = false;        // false: the engine refused the check (message in error)
    int32_t status = 0;
    double latency_ms = 0.0;
    int64_t previous_status = 2;
    std::string error;
};

class Scheduler {
public:
    using ResultHandler = std::function<void(const CheckOutcome &)>;
    using FinishedHandler = std::function<void()>;

    // once: check every monitor exactly once, all due at once, then call
    // on_finished. Otherwise every monitor is due when its interval has passed
    // (at once when never checked) and the run lasts until stop().
    // on_result runs on a worker thread, one call per check.
    Scheduler(std::vector<ScheduledMonitor> monitors, bool once, ResultHandler on_result,
              FinishedHandler on_finished);
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    void start(unsigned threads);
    // No check starts after this; checks under way run to their end.
    void stop();
    // Waits for the workers; call after stop() or after on_finished.
    void join();
    // Number of checks running right now.
    std::size_t in_flight() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Slot {
        ScheduledMonitor monitor;
        Clock::time_point due;
        bool busy = false;
        bool done = false;  // once mode: checked already
    };

    void work();
    // The due slot waiting longest, or nullptr; sets `next` to the earliest
    // due time of the idle slots. Runs with mutex_ held.
    Slot *pick(Clock::time_point now, Clock::time_point &next);
    CheckOutcome check(std::size_t index);

    std::vector<Slot> slots_;
    const bool once_;
    ResultHandler on_result_;
    FinishedHandler on_finished_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::size_t remaining_ = 0;  // once mode: checks not yet finished
    std::size_t running_ = 0;
    std::vector<std::thread> workers_;
};

// The default pool size: one thread per monitor, at most 16, at least 1.
unsigned default_thread_count(std::size_t monitors) noexcept;

}  // namespace uptimectl

#endif  // UPTIMECTL_SCHEDULER_H
