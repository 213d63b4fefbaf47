// The loop's parts: the scheduler, whose workers share one list of slots
// under one mutex (each takes the most overdue idle slot, checks it without
// the mutex held, and puts the slot back with its next due time); the calling
// thread, which waits on the stop signal while the workers check (the
// scheduler's finish and a signal both end the wait); and the printed side,
// result lines and progress notes.
#include "loop/monitor_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "output/human_format.h"
#include "output/table.h"
#include "output/terminal.h"
#include "output/text.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Keeps due times far inside the steady clock's range.
constexpr int64_t MAX_INTERVAL_SEC = int64_t{1} << 31;

struct ScheduledMonitor {
    std::string id;
    int64_t interval_sec = 60;
    int64_t last_check = 0;  // Unix seconds of its latest result; 0 when never checked
    int64_t status = 2;      // its status before the first check of this run
};

class Scheduler {
public:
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

Scheduler::Scheduler(std::vector<ScheduledMonitor> monitors, bool once, ResultHandler on_result,
                     FinishedHandler on_finished)
    : once_(once), on_result_(std::move(on_result)), on_finished_(std::move(on_finished)) {
    const Clock::time_point now = Clock::now();
    const int64_t wall_now = static_cast<int64_t>(std::time(nullptr));
    for (ScheduledMonitor &m : monitors) {
        m.interval_sec = std::clamp<int64_t>(m.interval_sec, 1, MAX_INTERVAL_SEC);
        Slot slot;
        slot.due = now;
        if (!once && m.last_check != 0) {
            // Carry the previous run's rhythm over: due when the interval has
            // passed since the stored last check, never later than one interval.
            // (A stored time can be anything a host recorded, up to the
            // int64 limits, so the sum is taken with an overflow check.)
            int64_t wait = 0;
            if (__builtin_add_overflow(m.last_check, m.interval_sec, &wait) ||
                __builtin_sub_overflow(wait, wall_now, &wait))
                wait = m.last_check > 0 ? m.interval_sec : 0;
            wait = std::clamp<int64_t>(wait, 0, m.interval_sec);
            slot.due = now + std::chrono::seconds(wait);
        }
        slot.monitor = std::move(m);
        slots_.push_back(std::move(slot));
    }
    remaining_ = slots_.size();
}

Scheduler::~Scheduler() {
    stop();
    join();
}

void Scheduler::start(unsigned threads) {
    if (once_ && slots_.empty()) {
        if (on_finished_) on_finished_();
        return;
    }
    // More workers than monitors would only wait.
    const std::size_t count = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(slots_.size(), 1));
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void Scheduler::join() {
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

std::size_t Scheduler::in_flight() const {
    std::lock_guard lock(mutex_);
    return running_;
}

Scheduler::Slot *Scheduler::pick(Clock::time_point now, Clock::time_point &next) {
    Slot *best = nullptr;
    next = Clock::time_point::max();
    for (Slot &slot : slots_) {
        if (slot.busy || slot.done) continue;
        next = std::min(next, slot.due);
        if (slot.due <= now && (best == nullptr || slot.due < best->due)) best = &slot;
    }
    return best;
}

CheckOutcome Scheduler::check(std::size_t index) {
    CheckOutcome out;
    out.index = index;
    out.previous_status = slots_[index].monitor.status;  // only this worker touches the slot while busy
    out.ok = uptime_check_now(slots_[index].monitor.id.c_str(), &out.status, &out.latency_ms) == 0;
    if (!out.ok) out.error = uptime_last_error();
    return out;
}

void Scheduler::work() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next;
        Slot *slot = pick(now, next);
        if (slot == nullptr) {
            if (next == Clock::time_point::max()) {
                if (once_) return;  // every slot is checked or being checked
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, next);
            }
            continue;
        }
        slot->busy = true;
        ++running_;
        const std::size_t index = static_cast<std::size_t>(slot - slots_.data());
        lock.unlock();

        const CheckOutcome outcome = check(index);
        try {
            if (on_result_) on_result_(outcome);
        } catch (...) {
            // A failed report (say, a closed output) must not end the run.
        }

        lock.lock();
        --running_;
        slot->busy = false;
        if (outcome.ok) slot->monitor.status = outcome.status;
        slot->due = now + std::chrono::seconds(slot->monitor.interval_sec);
        if (once_) {
            slot->done = true;
            if (--remaining_ == 0 && on_finished_) on_finished_();
        }
        wake_.notify_all();
    }
}

std::vector<ScheduledMonitor> schedule_of(const std::vector<MonitorInfo> &monitors) {
    std::vector<ScheduledMonitor> out;
    for (const MonitorInfo &m : monitors) out.push_back({m.id, m.interval_sec, m.last_check, m.status});
    return out;
}

constexpr std::size_t NAME_WIDTH_LIMIT = 32;

// One result line: ISO 8601 local time, name, status, latency and the flip,
// if any. The name and the engine's message are escaped, so neither can
// break the line or reach the terminal as a control sequence.
std::string result_line(const MonitorInfo &m, const CheckOutcome &o, std::size_t name_width, bool colour) {
    const std::string when = format_iso_local_time(static_cast<int64_t>(std::time(nullptr)));
    std::string name = escape_for_terminal(m.name);
    if (display_width(name) < name_width) name += std::string(name_width - display_width(name), ' ');
    if (!o.ok)
        return fmt::format("{}  {}  {}  {}\n", when, name, paint("ERROR", Colour::red, colour),
                           escape_for_terminal(o.error));
    const std::string word = status_word(o.status);
    const std::string status = paint(word, status_colour(o.status), colour) +
                               std::string(4 - std::min<std::size_t>(4, word.size()), ' ');
    std::string line =
        fmt::format("{}  {}  {}  {:>10}", when, name, status, format_latency(o.latency_ms, true));
    const std::string flip = format_flip(o.previous_status, o.status);
    if (!flip.empty()) line += "  " + paint(flip, status_colour(o.status), colour);
    return line + "\n";
}

}  // namespace

unsigned default_thread_count(std::size_t monitors) noexcept {
    return static_cast<unsigned>(std::clamp<std::size_t>(monitors, 1, 16));
}

LoopResult run_monitor_loop(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                            unsigned threads, ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping) {
    Scheduler scheduler(schedule_of(monitors), once, std::move(on_result), [&stop] { stop.wake(); });
    scheduler.start(threads);
    LoopResult result;
    result.interrupted = stop.wait();
    scheduler.stop();
    if (result.interrupted && on_stopping) on_stopping(scheduler.in_flight());
    scheduler.join();
    return result;
}

LoopSummary monitor_until_stopped(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                                  unsigned threads, const ResultHandler &also_on_result,
                                  const std::function<void()> &on_signal) {
    if (threads == 0) threads = default_thread_count(monitors.size());
    std::size_t name_width = 0;
    for (const MonitorInfo &m : monitors)
        name_width = std::max(name_width, display_width(escape_for_terminal(m.name)));
    name_width = std::min(name_width, NAME_WIDTH_LIMIT);
    const bool colour = colour_enabled();
    if (!once)
        fmt::print(stderr, "Monitoring {} {} with {} {}; press Ctrl-C to stop\n", monitors.size(),
                   monitors.size() == 1 ? "monitor" : "monitors", threads,
                   threads == 1 ? "thread" : "threads");

    std::mutex output;  // guards the summary's flags and standard output
    LoopSummary summary;
    auto on_result = [&](const CheckOutcome &o) {
        const std::string line = result_line(monitors[o.index], o, name_width, colour);
        {
            std::lock_guard lock(output);
            if (!o.ok)
                summary.check_failed = true;
            else if (o.status != STATUS_UP)
                summary.not_up = true;
            // A reader that went away (run | head) ends the loop the way a
            // signal does, with the final save, rather than the process.
            // SIGPIPE is ignored, so the write fails with EPIPE instead.
            if (!summary.output_closed &&
                (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) == EOF)) {
                summary.output_closed = true;
                summary.output_error = errno;
                stop.wake();
            }
        }
        if (also_on_result) also_on_result(o);
    };
    auto on_stopping = [&on_signal](std::size_t in_flight) {
        if (on_signal) on_signal();
        if (in_flight > 0) fmt::print(stderr, "Stopping: waiting for {} check(s) under way\n", in_flight);
    };
    summary.interrupted = run_monitor_loop(stop, monitors, once, threads, on_result, on_stopping).interrupted;
    return summary;
}

}  // namespace uptimectl
