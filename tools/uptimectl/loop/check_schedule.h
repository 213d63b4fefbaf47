// When each monitor's checks are due: an absolute grid per monitor
// (origin + k x interval, so a late check never shifts the next), first
// checks spread over the interval by a stable hash of the id (so monitors
// added together do not stay bunched), and the queue of due checks ordered
// most overdue first. Pure bookkeeping: no thread, no clock of its own, no
// lock (the scheduler holds its own around every call).
#ifndef UPTIMECTL_LOOP_CHECK_SCHEDULE_H
#define UPTIMECTL_LOOP_CHECK_SCHEDULE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace uptimectl {

using ScheduleClock = std::chrono::steady_clock;

// Where in [0, interval) the monitor's grid lies: the same for the same id
// and interval in every run, spread evenly over the interval across ids.
// interval <= 0 gives 0.
std::chrono::microseconds spread_offset(std::string_view id, std::chrono::microseconds interval) noexcept;

// The first point origin + k x interval (k >= 0) that is later than
// `after`; origin itself when `after` is before it. A check that ran past
// one or more points skips them rather than running them back to back.
// interval must be positive.
ScheduleClock::time_point next_on_grid(ScheduleClock::time_point origin, std::chrono::microseconds interval,
                                       ScheduleClock::time_point after) noexcept;

// When the check after one due at `due` that finished at `finished` is due:
// the grid's next point after `due`; when the check ran past that point,
// the latest point it ran past, which is due at once, so that a check that
// missed several points runs once and then goes back on the grid rather
// than running once per missed point. interval must be positive.
ScheduleClock::time_point next_due(ScheduleClock::time_point origin, std::chrono::microseconds interval,
                                   ScheduleClock::time_point due,
                                   ScheduleClock::time_point finished) noexcept;

// Where a monitor's checks lie once the loop takes it on at `now`.
struct GridStart {
    ScheduleClock::time_point origin;  // of its grid
    ScheduleClock::time_point first;   // its first check
};

// A first check within a second of being taken on shows every monitor's
// state soon after a start, whatever its interval.
inline constexpr std::chrono::microseconds FIRST_CHECK_WINDOW = std::chrono::seconds(1);

// Never checked (last_check 0): the first check is spread by the id over
// FIRST_CHECK_WINDOW (or the interval, when shorter) and the grid over the
// whole interval, so monitors taken on together neither start nor stay
// bunched. Checked before (last_check and wall_now in Unix seconds): the
// previous run's rhythm carries over, the grid starting when the interval
// has passed since that check, at once when it has already, never more than
// one interval away, with the first check on it. interval must be positive.
GridStart grid_start(std::string_view id, std::chrono::seconds interval, int64_t last_check, int64_t wall_now,
                     ScheduleClock::time_point now) noexcept;

// Checks waiting for their due time, by key (the scheduler's slot number).
// A key is in the queue at most once; the earliest due comes out first, and
// of two due at the same time the one queued first.
class DueQueue {
public:
    // Queues `key` at `due`, replacing its earlier place if it had one.
    void push(uint64_t key, ScheduleClock::time_point due);
    // Takes `key` out; nothing when it is not queued.
    void remove(uint64_t key) noexcept;
    // The earliest due time, or nothing when the queue is empty.
    std::optional<ScheduleClock::time_point> earliest() const noexcept;
    // Takes out and returns the key due longest at `now` (due <= now), or
    // nothing when none is due yet.
    std::optional<uint64_t> pop_due(ScheduleClock::time_point now);
    bool contains(uint64_t key) const noexcept { return due_.count(key) != 0; }
    std::size_t size() const noexcept { return due_.size(); }

private:
    // (due, order of queueing, key): equal due times keep their queueing order.
    std::set<std::tuple<ScheduleClock::time_point, uint64_t, uint64_t>> order_;
    std::unordered_map<uint64_t, std::pair<ScheduleClock::time_point, uint64_t>> due_;
    uint64_t pushes_ = 0;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_CHECK_SCHEDULE_H
