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
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "output/human_format.h"
#include "output/table.h"
#include "output/terminal.h"
#include "output/text.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Keeps due times far inside the steady clock's range.
constexpr int64_t MAX_INTERVAL_SEC = int64_t{1} << 31;

// What a check asked for while the loop stops gets instead of a result.
CheckOutcome stopping_outcome(const std::string &id) {
    CheckOutcome out;
    out.id = id;
    out.error = "not checked: the daemon is stopping";
    return out;
}

struct ScheduledMonitor {
    std::string id;
    std::string name;
    int64_t interval_sec = 60;
    int64_t last_check = 0;  // Unix seconds of its latest result; 0 when never checked
    int64_t status = 2;      // its status before the first check of this run
};

}  // namespace

class Scheduler {
public:
    using FinishedHandler = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // once: check every monitor exactly once, all due at once, then call
    // on_finished. Otherwise every monitor is due when its interval has passed
    // (at once when never checked) and the run lasts until stop().
    // on_result runs on a worker thread, one call per check. max_threads
    // caps the pool when sync() adds monitors.
    Scheduler(std::vector<ScheduledMonitor> monitors, bool once, ResultHandler on_result,
              FinishedHandler on_finished, unsigned max_threads);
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

    // See LoopHandle.
    void sync(const std::vector<MonitorInfo> &table);
    std::optional<CheckOutcome> check_now(const std::string &id);
    void retire(const std::vector<std::string> &ids);
    void attach(LoopHandle &handle);
    void detach(LoopHandle &handle);

private:
    struct Slot {
        ScheduledMonitor monitor;
        std::size_t index = SIZE_MAX;  // in the starting list
        Clock::time_point due;
        bool busy = false;
        bool done = false;     // once mode: checked already
        bool removed = false;  // deleted from the table: never checked again
        uint64_t checks = 0;   // finished checks, for those waiting on one under way
        std::size_t waiting = 0;
        CheckOutcome last;
        // A name given by sync() while the slot was busy: its check reads
        // monitor.name without mutex_, so the name changes when it ends.
        std::optional<std::string> next_name;
    };

    void work();
    // The due slot waiting longest, or nullptr; sets `next` to the earliest
    // due time of the idle slots. Runs with mutex_ held.
    Slot *pick(Clock::time_point now, Clock::time_point &next);
    CheckOutcome check(const Slot &slot);
    // Runs the check of a slot marked busy, reports it unless the monitor was
    // deleted meanwhile, and puts the slot back. Called without mutex_ held;
    // returns with it held through `lock`.
    CheckOutcome run_check(Slot &slot, std::unique_lock<std::mutex> &lock);
    Clock::time_point first_due(const ScheduledMonitor &m, Clock::time_point now, int64_t wall_now) const;
    void drop_removed();  // with mutex_ held
    // Takes a monitor's changed name and interval into its slot; mutex_ held.
    void edit_slot(Slot &slot, const MonitorInfo &m);

    std::list<Slot> slots_;  // a list: workers keep pointers to their slots across sync()
    const bool once_;
    const unsigned max_threads_;
    ResultHandler on_result_;
    FinishedHandler on_finished_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable checked_;  // a check finished
    bool stopping_ = false;
    std::size_t remaining_ = 0;  // once mode: checks not yet finished
    std::size_t running_ = 0;
    std::vector<std::thread> workers_;  // grows only with mutex_ held, before stop()
};

Scheduler::Clock::time_point Scheduler::first_due(const ScheduledMonitor &m, Clock::time_point now,
                                                  int64_t wall_now) const {
    if (once_ || m.last_check == 0) return now;
    // Carry the previous run's rhythm over: due when the interval has
    // passed since the stored last check, never later than one interval.
    // (A stored time can be anything a host recorded, up to the int64
    // limits, so the sum is taken with an overflow check.)
    int64_t wait = 0;
    if (__builtin_add_overflow(m.last_check, m.interval_sec, &wait) ||
        __builtin_sub_overflow(wait, wall_now, &wait))
        wait = m.last_check > 0 ? m.interval_sec : 0;
    wait = std::clamp<int64_t>(wait, 0, m.interval_sec);
    return now + std::chrono::seconds(wait);
}

Scheduler::Scheduler(std::vector<ScheduledMonitor> monitors, bool once, ResultHandler on_result,
                     FinishedHandler on_finished, unsigned max_threads)
    : once_(once),
      max_threads_(max_threads),
      on_result_(std::move(on_result)),
      on_finished_(std::move(on_finished)) {
    const Clock::time_point now = Clock::now();
    const int64_t wall_now = static_cast<int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        ScheduledMonitor &m = monitors[i];
        m.interval_sec = std::clamp<int64_t>(m.interval_sec, 1, MAX_INTERVAL_SEC);
        Slot slot;
        slot.index = i;
        slot.due = first_due(m, now, wall_now);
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
    std::lock_guard lock(mutex_);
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
    // stopping_ is set, so sync() adds no worker while these are joined.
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
        if (slot.busy || slot.done || slot.removed) continue;
        next = std::min(next, slot.due);
        if (slot.due <= now && (best == nullptr || slot.due < best->due)) best = &slot;
    }
    return best;
}

CheckOutcome Scheduler::check(const Slot &slot) {
    CheckOutcome out;
    out.index = slot.index;
    out.id = slot.monitor.id;
    out.name = slot.monitor.name;
    out.previous_status = slot.monitor.status;  // only the checking thread touches the slot while busy
    check_with_reason(slot.monitor.id, out);
    return out;
}

CheckOutcome Scheduler::run_check(Slot &slot, std::unique_lock<std::mutex> &lock) {
    const Clock::time_point began = Clock::now();
    const CheckOutcome outcome = check(slot);
    lock.lock();
    const bool removed = slot.removed;
    lock.unlock();
    // A monitor deleted while it was checked has nothing left to report.
    if (!removed) {
        try {
            if (on_result_) on_result_(outcome);
        } catch (...) {
            // A failed report (say, a closed output) must not end the run.
        }
    }
    lock.lock();
    --running_;
    slot.busy = false;
    if (outcome.ok) slot.monitor.status = outcome.status;
    if (slot.next_name) slot.monitor.name = std::move(*std::exchange(slot.next_name, std::nullopt));
    slot.due = began + std::chrono::seconds(slot.monitor.interval_sec);
    slot.last = outcome;
    ++slot.checks;
    if (once_) {
        slot.done = true;
        if (--remaining_ == 0 && on_finished_) on_finished_();
    }
    wake_.notify_all();
    checked_.notify_all();
    return outcome;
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
        lock.unlock();
        run_check(*slot, lock);
        drop_removed();
    }
}

void Scheduler::drop_removed() {
    slots_.remove_if([](const Slot &s) { return s.removed && !s.busy && s.waiting == 0; });
}

void Scheduler::edit_slot(Slot &slot, const MonitorInfo &m) {
    // An edit in place keeps the slot: the next check is due one new
    // interval after the previous one began.
    const int64_t interval = std::clamp<int64_t>(m.interval_sec, 1, MAX_INTERVAL_SEC);
    if (!slot.busy) slot.due += std::chrono::seconds(interval - slot.monitor.interval_sec);
    slot.monitor.interval_sec = interval;
    if (slot.busy)
        slot.next_name = m.name;
    else
        slot.monitor.name = m.name;
}

void Scheduler::sync(const std::vector<MonitorInfo> &table) {
    std::lock_guard lock(mutex_);
    std::set<std::string> wanted;
    for (const MonitorInfo &m : table) wanted.insert(m.id);
    std::set<std::string> have;
    for (Slot &slot : slots_) {
        if (wanted.count(slot.monitor.id) == 0) slot.removed = true;
        if (!slot.removed) have.insert(slot.monitor.id);
    }
    drop_removed();
    const Clock::time_point now = Clock::now();
    const int64_t wall_now = static_cast<int64_t>(std::time(nullptr));
    std::size_t live = have.size();
    for (Slot &slot : slots_) {
        if (slot.removed) continue;
        const auto edited = std::find_if(table.begin(), table.end(),
                                         [&](const MonitorInfo &m) { return m.id == slot.monitor.id; });
        edit_slot(slot, *edited);
    }
    for (const MonitorInfo &m : table) {
        if (have.count(m.id) != 0) continue;
        ++live;
        Slot slot;
        slot.monitor = {m.id, m.name, std::clamp<int64_t>(m.interval_sec, 1, MAX_INTERVAL_SEC), m.last_check,
                        m.status};
        slot.due = first_due(slot.monitor, now, wall_now);
        slots_.push_back(std::move(slot));
    }
    // One worker per monitor, up to the cap, as at the start.
    while (!stopping_ && !once_ && workers_.size() < std::min<std::size_t>(live, max_threads_))
        workers_.emplace_back([this] { work(); });
    wake_.notify_all();
}

std::optional<CheckOutcome> Scheduler::check_now(const std::string &id) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(slots_.begin(), slots_.end(),
                                 [&](const Slot &s) { return s.monitor.id == id && !s.removed; });
    if (it == slots_.end()) return std::nullopt;
    Slot &slot = *it;
    if (stopping_ && !slot.busy) return stopping_outcome(id);
    if (slot.busy) {
        // Join the check under way rather than probe a second time.
        const uint64_t seen = slot.checks;
        ++slot.waiting;
        checked_.wait(lock, [&] { return slot.checks != seen; });
        --slot.waiting;
        CheckOutcome outcome = slot.last;
        drop_removed();
        return outcome;
    }
    slot.busy = true;
    ++running_;
    lock.unlock();
    CheckOutcome outcome = run_check(slot, lock);
    drop_removed();
    return outcome;
}

void Scheduler::retire(const std::vector<std::string> &ids) {
    std::unique_lock lock(mutex_);
    const std::set<std::string> leaving(ids.begin(), ids.end());
    for (Slot &slot : slots_)
        if (leaving.count(slot.monitor.id) != 0) slot.removed = true;
    checked_.wait(lock, [&] {
        return std::none_of(slots_.begin(), slots_.end(),
                            [&](const Slot &s) { return s.busy && leaving.count(s.monitor.id) != 0; });
    });
    drop_removed();
}

void Scheduler::attach(LoopHandle &handle) {
    std::unique_lock lock(handle.mutex_);
    handle.scheduler_ = this;
}

void Scheduler::detach(LoopHandle &handle) {
    handle.stopped_ = true;
    std::unique_lock lock(handle.mutex_);  // waits for the calls under way
    handle.scheduler_ = nullptr;
}

void LoopHandle::sync(const std::vector<MonitorInfo> &table) {
    std::shared_lock lock(mutex_);
    if (scheduler_ != nullptr) scheduler_->sync(table);
}

std::optional<CheckOutcome> LoopHandle::check(const std::string &id) {
    if (stopped_) return stopping_outcome(id);
    std::shared_lock lock(mutex_);
    if (stopped_) return stopping_outcome(id);
    return scheduler_ != nullptr ? scheduler_->check_now(id) : std::nullopt;
}

void LoopHandle::retire(const std::vector<std::string> &ids) {
    std::shared_lock lock(mutex_);
    if (scheduler_ != nullptr) scheduler_->retire(ids);
}

namespace {

std::vector<ScheduledMonitor> schedule_of(const std::vector<MonitorInfo> &monitors) {
    std::vector<ScheduledMonitor> out;
    for (const MonitorInfo &m : monitors)
        out.push_back({m.id, m.name, m.interval_sec, m.last_check, m.status});
    return out;
}

constexpr std::size_t NAME_WIDTH_LIMIT = 32;

// One result line: ISO 8601 local time, name, status, latency, the reason
// of a result that is not up and the flip, if any. The name, the reason and
// the engine's message are escaped, so none can break the line or reach
// the terminal as a control sequence.
std::string result_line(const CheckOutcome &o, std::size_t name_width, bool colour) {
    const std::string when = format_iso_local_time(static_cast<int64_t>(std::time(nullptr)));
    std::string name = escape_for_terminal(o.name);
    if (display_width(name) < name_width) name += std::string(name_width - display_width(name), ' ');
    if (!o.ok)
        return fmt::format("{}  {}  {}  {}\n", when, name, paint("ERROR", Colour::red, colour),
                           escape_for_terminal(o.error));
    const std::string word = status_word(o.status);
    const std::string status = paint(word, status_colour(o.status), colour) +
                               std::string(4 - std::min<std::size_t>(4, word.size()), ' ');
    std::string line =
        fmt::format("{}  {}  {}  {:>10}", when, name, status, format_latency(o.latency_ms, true));
    if (o.status != STATUS_UP && !o.reason_text.empty()) line += "  " + escape_for_terminal(o.reason_text);
    const std::string flip = format_flip(o.previous_status, o.status);
    if (!flip.empty()) line += "  " + paint(flip, status_colour(o.status), colour);
    return line + "\n";
}

}  // namespace

void check_with_reason(const std::string &id, CheckOutcome &out) {
    int32_t reason = REASON_UNKNOWN;
    char text[UPTIME_REASON_TEXT_SIZE] = {};
    out.ok = uptime_check_now_reason(id.c_str(), &out.status, &out.latency_ms, &reason, text) == 0;
    if (!out.ok) {
        out.error = uptime_last_error();
        return;
    }
    out.reason = reason_name(reason);
    out.reason_text = text;
}

unsigned default_thread_count(std::size_t monitors) noexcept {
    return static_cast<unsigned>(std::clamp<std::size_t>(monitors, 1, 16));
}

LoopResult run_monitor_loop(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                            unsigned threads, ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping,
                            LoopHandle *handle) {
    std::unique_lock<std::mutex> no_changes;
    if (handle != nullptr && handle->change_lock() != nullptr)
        no_changes = std::unique_lock(*handle->change_lock());
    Scheduler scheduler(
        schedule_of(monitors), once, std::move(on_result), [&stop] { stop.wake(); }, std::max(threads, 16u));
    scheduler.start(threads);
    if (handle != nullptr) {
        scheduler.attach(*handle);
        // What the table gained or lost before the handle reached the loop.
        scheduler.sync(read_monitors());
    }
    if (no_changes) no_changes.unlock();
    LoopResult result;
    result.interrupted = stop.wait();
    scheduler.stop();  // first, so that a check asked for meanwhile does not start
    if (handle != nullptr) scheduler.detach(*handle);
    if (result.interrupted && on_stopping) on_stopping(scheduler.in_flight());
    scheduler.join();
    return result;
}

LoopSummary monitor_until_stopped(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                                  unsigned threads, const ResultHandler &also_on_result,
                                  const std::function<void()> &on_signal, LoopHandle *handle, ResultLog log) {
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
        const bool shown =
            log == ResultLog::results ||
            (log == ResultLog::changes && (!o.ok || !format_flip(o.previous_status, o.status).empty()));
        const std::string line = shown ? result_line(o, name_width, colour) : std::string();
        {
            std::lock_guard lock(output);
            if (!o.ok)
                summary.check_failed = true;
            else if (o.status != STATUS_UP)
                summary.not_up = true;
            // A reader that went away (run | head) ends the loop the way a
            // signal does, with the final save, rather than the process.
            // SIGPIPE is ignored, so the write fails with EPIPE instead.
            if (shown && !summary.output_closed &&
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
    summary.interrupted =
        run_monitor_loop(stop, monitors, once, threads, on_result, on_stopping, handle).interrupted;
    return summary;
}

}  // namespace uptimectl
