// Scheduler: the workers share one list of slots under one mutex; each takes
// the most overdue idle slot, checks it without the mutex held, and puts the
// slot back with its next due time.
#include "scheduler.h"

#include <algorithm>
#include <ctime>

#include "uptime_engine.h"

namespace uptimectl {
namespace {
// Keeps due times far inside the steady clock's range.
constexpr int64_t MAX_INTERVAL_SEC = int64_t{1} << 31;
}  // namespace

unsigned default_thread_count(std::size_t monitors) noexcept {
    return static_cast<unsigned>(std::clamp<std::size_t>(monitors, 1, 16));
}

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
            const int64_t wait =
                std::clamp<int64_t>(m.last_check + m.interval_sec - wall_now, 0, m.interval_sec);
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

}  // namespace uptimectl
