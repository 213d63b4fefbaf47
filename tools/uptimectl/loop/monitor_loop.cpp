// The loop's parts: the scheduler, in which one thread waits for the
// earliest due check and hands each due check to one idle worker, woken on
// its own; the calling thread, which waits on the stop signal while the
// workers check (the scheduler's finish and a signal both end the wait); and
// the printed side, result lines and progress notes.
#include "loop/monitor_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "loop/check_schedule.h"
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

// Whether a monitor's checks are followed by a read of its certificate:
// never (no TLS), always (an https:// target) or until its view shows it
// makes no TLS connection (TCP_PORT, whose "tls" option the list lacks).
enum class CertificateRead { never, always, until_plain };

CertificateRead certificate_read_of(const MonitorInfo &m) noexcept {
    if (!may_use_tls(m)) return CertificateRead::never;
    return m.type == TCP_PORT ? CertificateRead::until_plain : CertificateRead::always;
}

struct ScheduledMonitor {
    std::string id;
    std::string name;
    int64_t interval_sec = 60;
    int64_t last_check = 0;  // Unix seconds of its latest result; 0 when never checked
    int64_t status = 2;      // its status before the first check of this run
    CertificateRead certificate = CertificateRead::never;
};

}  // namespace

class Scheduler {
public:
    using FinishedHandler = std::function<void()>;
    using Clock = ScheduleClock;

    // once: check every monitor exactly once, all due at once, then call
    // on_finished. Otherwise each monitor is checked on its grid (see
    // grid_start) and the run lasts until stop(). on_result runs on a
    // worker thread, one call per check. max_threads caps the pool when
    // sync() adds monitors.
    Scheduler(std::vector<ScheduledMonitor> monitors, bool once, ResultHandler on_result,
              FinishedHandler on_finished, unsigned max_threads);
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    void start(unsigned threads);
    // No check starts after this; checks under way run to their end.
    void stop();
    // Waits for the threads; call after stop() or after on_finished.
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
        uint64_t key = 0;              // in slots_ and due_
        std::size_t index = SIZE_MAX;  // in the starting list
        std::chrono::microseconds interval{0};
        Clock::time_point origin;  // of its grid
        Clock::time_point due;     // of its next check, queued or under way
        bool busy = false;
        bool done = false;     // once mode: checked already
        bool removed = false;  // deleted from the table: never checked again
        uint64_t checks = 0;   // finished checks, for those waiting on one under way
        std::size_t waiting = 0;
        CheckOutcome last;
        // An edit sync() found while the slot was busy: its check reads
        // monitor.name without mutex_, and its end puts the next check on
        // the grid, so the edit is taken when the check ends.
        std::optional<MonitorInfo> pending_edit;
    };
    // A pool thread. It sleeps on its own condition until the timer hands
    // it a slot, so that one due check wakes one thread.
    struct Worker {
        std::condition_variable wake;
        Slot *task = nullptr;
        std::thread thread;
    };

    void add_slot(ScheduledMonitor m, std::size_t index, Clock::time_point now, int64_t wall_now);
    void add_worker();  // with mutex_ held
    void time_checks();
    void work(Worker &self);
    // Queues the slot at `due` and wakes the timer if that is sooner than
    // the time it waits for. With mutex_ held.
    void queue(Slot &slot, Clock::time_point due);
    CheckOutcome check(Slot &slot);
    // Runs the check of a slot marked busy, reports it unless the monitor was
    // deleted meanwhile, and puts the slot back, due at `next` of its grid.
    // Called without mutex_ held; returns with it held through `lock`.
    // on_grid: the check was the scheduled one (a late or long one is then
    // followed by one at once); otherwise it was asked for, and the grid's
    // next point after it is kept.
    CheckOutcome run_check(Slot &slot, std::unique_lock<std::mutex> &lock, bool on_grid);
    // Marks the slot deleted and takes it out of the queue. With mutex_ held.
    void retire_slot(Slot &slot);
    void drop_removed();  // with mutex_ held
    // Takes a monitor's changed name and interval into its slot, at once
    // when it is idle, when its check ends when busy. With mutex_ held.
    void edit_slot(Slot &slot, const MonitorInfo &m);
    // Moves the grid of an idle slot to a new interval, so that its next
    // check is one new interval after `previous`, the point of the check
    // before it, or at once when that has passed. With mutex_ held.
    void regrid(Slot &slot, std::chrono::seconds interval, Clock::time_point previous, Clock::time_point now);

    std::map<uint64_t, Slot> slots_;  // by key; nodes, so pointers last across sync()
    uint64_t next_key_ = 0;
    DueQueue due_;
    const bool once_;
    const unsigned max_threads_;
    ResultHandler on_result_;
    FinishedHandler on_finished_;
    mutable std::mutex mutex_;
    std::condition_variable timer_wake_;
    // What the timer waits for: the earliest due time (max: the queue is
    // empty; min: it is awake and sees every change anyway), or, when a
    // check is due and no worker idle, a worker going idle.
    Clock::time_point timer_until_ = Clock::time_point::min();
    bool timer_wants_worker_ = false;
    bool has_removed_ = false;         // some slot is marked removed
    std::condition_variable checked_;  // a check finished
    bool stopping_ = false;
    std::size_t remaining_ = 0;  // once mode: checks not yet finished
    std::size_t running_ = 0;
    std::thread timer_;
    std::vector<std::unique_ptr<Worker>> workers_;  // grows only with mutex_ held, before stop()
    std::vector<Worker *> idle_;                    // waiting for a task, the latest idle last
};

Scheduler::Scheduler(std::vector<ScheduledMonitor> monitors, bool once, ResultHandler on_result,
                     FinishedHandler on_finished, unsigned max_threads)
    : once_(once),
      max_threads_(max_threads),
      on_result_(std::move(on_result)),
      on_finished_(std::move(on_finished)) {
    const Clock::time_point now = Clock::now();
    const int64_t wall_now = static_cast<int64_t>(std::time(nullptr));
    for (std::size_t i = 0; i < monitors.size(); ++i) add_slot(std::move(monitors[i]), i, now, wall_now);
    remaining_ = slots_.size();
}

Scheduler::~Scheduler() {
    stop();
    join();
}

namespace {

// The interval a monitor edited to is checked at, as add_slot bounds it.
std::chrono::seconds edited_interval(const MonitorInfo &m) noexcept {
    return std::chrono::seconds(std::clamp<int64_t>(m.interval_sec, 1, MAX_INTERVAL_SEC));
}

}  // namespace

void Scheduler::add_slot(ScheduledMonitor m, std::size_t index, Clock::time_point now, int64_t wall_now) {
    m.interval_sec = std::clamp<int64_t>(m.interval_sec, 1, MAX_INTERVAL_SEC);
    const uint64_t key = next_key_++;
    Slot &slot = slots_[key];
    slot.key = key;
    slot.index = index;
    slot.interval = std::chrono::seconds(m.interval_sec);
    if (once_) {
        slot.origin = now;
        slot.due = now;
    } else {
        const GridStart grid =
            grid_start(m.id, std::chrono::seconds(m.interval_sec), m.last_check, wall_now, now);
        slot.origin = grid.origin;
        slot.due = grid.first;
    }
    slot.monitor = std::move(m);
    queue(slot, slot.due);
}

void Scheduler::start(unsigned threads) {
    if (once_ && slots_.empty()) {
        if (on_finished_) on_finished_();
        return;
    }
    // More workers than monitors would only wait.
    const std::size_t count = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(slots_.size(), 1));
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) add_worker();
    timer_ = std::thread([this] { time_checks(); });
}

void Scheduler::add_worker() {
    workers_.push_back(std::make_unique<Worker>());
    Worker &w = *workers_.back();
    w.thread = std::thread([this, &w] { work(w); });
}

void Scheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    timer_wake_.notify_one();
    std::lock_guard lock(mutex_);
    for (const auto &w : workers_) w->wake.notify_one();
}

void Scheduler::join() {
    // stopping_ is set, so sync() adds no worker while these are joined.
    if (timer_.joinable()) timer_.join();
    for (const auto &w : workers_)
        if (w->thread.joinable()) w->thread.join();
    workers_.clear();
    idle_.clear();
}

std::size_t Scheduler::in_flight() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void Scheduler::queue(Slot &slot, Clock::time_point due) {
    slot.due = due;
    due_.push(slot.key, due);
    if (!timer_wants_worker_ && due < timer_until_) {
        // Told under the lock, the timer cannot miss it between its look at
        // the queue and its wait; it wakes once the caller lets go.
        timer_until_ = due;
        timer_wake_.notify_one();
    }
}

void Scheduler::retire_slot(Slot &slot) {
    slot.removed = true;
    due_.remove(slot.key);
    has_removed_ = true;
}

void Scheduler::time_checks() {
    std::unique_lock lock(mutex_);
    std::vector<Worker *> woken;
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        while (!idle_.empty()) {
            const std::optional<uint64_t> key = due_.pop_due(now);
            if (!key) break;
            Slot &slot = slots_.at(*key);
            slot.busy = true;
            ++running_;
            Worker *w = idle_.back();
            idle_.pop_back();
            w->task = &slot;
            woken.push_back(w);
        }
        if (!woken.empty()) {
            lock.unlock();
            for (Worker *w : woken) w->wake.notify_one();
            woken.clear();
            lock.lock();
            continue;
        }
        if (once_ && remaining_ == 0) return;
        const std::optional<Clock::time_point> earliest = due_.earliest();
        if (earliest && *earliest <= now) {
            // Due, but no worker idle: a worker that finishes takes what is
            // due itself, and the first to go idle wakes this thread.
            timer_wants_worker_ = true;
            timer_until_ = Clock::time_point::max();
            timer_wake_.wait(lock);
        } else if (earliest) {
            timer_until_ = *earliest;
            timer_wake_.wait_until(lock, timer_until_);
        } else {
            timer_until_ = Clock::time_point::max();
            timer_wake_.wait(lock);
        }
        timer_wants_worker_ = false;
        timer_until_ = Clock::time_point::min();
    }
}

void Scheduler::work(Worker &self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A slot handed over before a stop is a check begun: it runs.
        Slot *slot = std::exchange(self.task, nullptr);
        if (slot == nullptr && !stopping_) {
            // A worker that has just finished takes a check already due
            // itself rather than go to sleep and be woken for it.
            if (const std::optional<uint64_t> key = due_.pop_due(Clock::now())) {
                slot = &slots_.at(*key);
                slot->busy = true;
                ++running_;
            }
        }
        if (slot == nullptr) {
            if (stopping_) return;
            idle_.push_back(&self);
            if (timer_wants_worker_) {
                timer_wants_worker_ = false;
                timer_wake_.notify_one();
            }
            self.wake.wait(lock, [&] { return self.task != nullptr || stopping_; });
            if (self.task == nullptr) idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
            continue;
        }
        lock.unlock();
        run_check(*slot, lock, true);
        drop_removed();
    }
}

CheckOutcome Scheduler::check(Slot &slot) {
    CheckOutcome out;
    out.index = slot.index;
    out.id = slot.monitor.id;
    out.name = slot.monitor.name;
    out.previous_status = slot.monitor.status;  // only the checking thread touches the slot while busy
    check_with_reason(slot.monitor.id, out);
    if (out.ok && slot.monitor.certificate != CertificateRead::never) {
        read_certificate_outcome(out);
        // A TCP monitor without "tls" is read once, until it is edited.
        if (!out.tls && slot.monitor.certificate == CertificateRead::until_plain)
            slot.monitor.certificate = CertificateRead::never;
    }
    return out;
}

CheckOutcome Scheduler::run_check(Slot &slot, std::unique_lock<std::mutex> &lock, bool on_grid) {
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
    const Clock::time_point finished = Clock::now();
    lock.lock();
    --running_;
    slot.busy = false;
    if (outcome.ok) slot.monitor.status = outcome.status;
    slot.last = outcome;
    ++slot.checks;
    if (once_) {
        if (!slot.done && remaining_ > 0 && --remaining_ == 0) {
            if (on_finished_) on_finished_();
            timer_wake_.notify_one();
        }
        slot.done = true;
    } else if (!slot.removed) {
        const std::optional<MonitorInfo> edit = std::exchange(slot.pending_edit, std::nullopt);
        if (edit) {
            slot.monitor.name = edit->name;
            slot.monitor.certificate = certificate_read_of(*edit);
        }
        if (edit && edited_interval(*edit) != slot.interval)
            // The check just ended is the one the new interval counts from.
            regrid(slot, edited_interval(*edit), on_grid ? slot.due : finished, finished);
        else
            queue(slot, on_grid ? next_due(slot.origin, slot.interval, slot.due, finished)
                                : next_on_grid(slot.origin, slot.interval, finished));
    }
    checked_.notify_all();
    return outcome;
}

void Scheduler::drop_removed() {
    if (!has_removed_) return;
    has_removed_ = false;
    for (auto it = slots_.begin(); it != slots_.end();) {
        const Slot &s = it->second;
        if (s.removed && !s.busy && s.waiting == 0) {
            it = slots_.erase(it);
        } else {
            has_removed_ = has_removed_ || s.removed;
            ++it;
        }
    }
}

void Scheduler::edit_slot(Slot &slot, const MonitorInfo &m) {
    if (slot.busy) {
        slot.pending_edit = m;
        return;
    }
    slot.monitor.name = m.name;
    // An edit may have given it TLS (or taken it away): looked at anew.
    slot.monitor.certificate = certificate_read_of(m);
    const std::chrono::seconds interval = edited_interval(m);
    if (interval == slot.interval) return;
    if (slot.checks == 0 && slot.monitor.last_check == 0) {
        // Not checked yet: its first check stays where it is, soon after it
        // was taken on, and the new grid starts there.
        slot.monitor.interval_sec = interval.count();
        slot.interval = interval;
        slot.origin = slot.due;
        return;
    }
    // The queued check is one old interval after the one before it.
    regrid(slot, interval, slot.due - slot.interval, Clock::now());
}

void Scheduler::regrid(Slot &slot, std::chrono::seconds interval, Clock::time_point previous,
                       Clock::time_point now) {
    slot.monitor.interval_sec = interval.count();
    slot.interval = interval;
    slot.origin = previous;
    queue(slot, next_due(slot.origin, slot.interval, previous, now));
}

void Scheduler::sync(const std::vector<MonitorInfo> &table) {
    std::lock_guard lock(mutex_);
    std::map<std::string, const MonitorInfo *> wanted;
    for (const MonitorInfo &m : table) wanted.emplace(m.id, &m);
    std::set<std::string> have;
    for (auto &[key, slot] : slots_) {
        if (slot.removed) continue;
        const auto it = wanted.find(slot.monitor.id);
        if (it == wanted.end()) {
            retire_slot(slot);
            continue;
        }
        have.insert(slot.monitor.id);
        // An edit in place keeps the slot, and with it the monitor's place
        // among the checks.
        if (!once_) edit_slot(slot, *it->second);
    }
    drop_removed();
    const Clock::time_point now = Clock::now();
    const int64_t wall_now = static_cast<int64_t>(std::time(nullptr));
    std::size_t live = have.size();
    for (const MonitorInfo &m : table) {
        if (have.count(m.id) != 0) continue;
        ++live;
        add_slot({m.id, m.name, m.interval_sec, m.last_check, m.status, certificate_read_of(m)}, SIZE_MAX,
                 now, wall_now);
    }
    // One worker per monitor, up to the cap, as at the start.
    while (!stopping_ && !once_ && workers_.size() < std::min<std::size_t>(live, max_threads_)) add_worker();
}

std::optional<CheckOutcome> Scheduler::check_now(const std::string &id) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto &s) {
        return s.second.monitor.id == id && !s.second.removed;
    });
    if (it == slots_.end()) return std::nullopt;
    Slot &slot = it->second;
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
    due_.remove(slot.key);
    slot.busy = true;
    ++running_;
    lock.unlock();
    CheckOutcome outcome = run_check(slot, lock, false);
    drop_removed();
    return outcome;
}

void Scheduler::retire(const std::vector<std::string> &ids) {
    std::unique_lock lock(mutex_);
    const std::set<std::string> leaving(ids.begin(), ids.end());
    for (auto &[key, slot] : slots_)
        if (leaving.count(slot.monitor.id) != 0 && !slot.removed) retire_slot(slot);
    checked_.wait(lock, [&] {
        return std::none_of(slots_.begin(), slots_.end(), [&](const auto &s) {
            return s.second.busy && leaving.count(s.second.monitor.id) != 0;
        });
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
        out.push_back({m.id, m.name, m.interval_sec, m.last_check, m.status, certificate_read_of(m)});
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

void read_certificate_outcome(CheckOutcome &out) {
    const CertificateView seen = parse_certificate_view(monitor_view_text(out.id));
    out.tls = seen.tls;
    out.cert_expiry = seen.expiry;
    out.cert_expiry_warn_sec = seen.warn_sec;
}

unsigned default_thread_count(std::size_t monitors) noexcept {
    return static_cast<unsigned>(std::clamp<std::size_t>(monitors, 1, MAX_CHECK_THREADS));
}

LoopResult run_monitor_loop(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                            unsigned threads, ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping,
                            LoopHandle *handle) {
    std::unique_lock<std::mutex> no_changes;
    if (handle != nullptr && handle->change_lock() != nullptr)
        no_changes = std::unique_lock(*handle->change_lock());
    Scheduler scheduler(
        schedule_of(monitors), once, std::move(on_result), [&stop] { stop.wake(); },
        std::max(threads, MAX_CHECK_THREADS));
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
