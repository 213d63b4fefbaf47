// The check grid and the due queue; see check_schedule.h.
#include "loop/check_schedule.h"

#include <algorithm>
#include <tuple>

namespace uptimectl {

std::chrono::microseconds spread_offset(std::string_view id, std::chrono::microseconds interval) noexcept {
    if (interval.count() <= 0) return std::chrono::microseconds(0);
    // FNV-1a over the id, then a finalising mix so that ids differing in
    // their last characters (as generated ids do) land far apart.
    uint64_t h = 14695981039346656037ull;
    for (const char c : id) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    // The remainder is below the interval, so it fits int64_t, and the early return has ruled out
    // a zero divisor.
    return std::chrono::microseconds(static_cast<int64_t>(h % static_cast<uint64_t>(interval.count())));
}

ScheduleClock::time_point next_on_grid(ScheduleClock::time_point origin, std::chrono::microseconds interval,
                                       ScheduleClock::time_point after) noexcept {
    // Division truncates towards zero, so a time just before the origin would otherwise give k = 1
    // and skip the origin.
    if (after < origin) return origin;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(after - origin);
    // With an interval of 10, both 20 and 25 past the origin give k = 3: a time exactly on a point
    // moves to the next one.
    const int64_t k = since.count() / interval.count() + 1;
    return origin + interval * k;
}

ScheduleClock::time_point next_due(ScheduleClock::time_point origin, std::chrono::microseconds interval,
                                   ScheduleClock::time_point due,
                                   ScheduleClock::time_point finished) noexcept {
    const ScheduleClock::time_point next = next_on_grid(origin, interval, due);
    if (next > finished) return next;
    const ScheduleClock::time_point after = next_on_grid(origin, interval, finished);
    // With origin 0, interval 10, due 10 and finished 35, the next point 20 has passed, so the
    // result is 40 - 10 = 30, due at once. A check due at 30 that ends by 39 is then followed by
    // 40.
    return after - interval < origin ? origin : after - interval;
}

GridStart grid_start(std::string_view id, std::chrono::seconds interval, int64_t last_check, int64_t wall_now,
                     ScheduleClock::time_point now) noexcept {
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(interval);
    if (last_check == 0) {
        // The first check is usually off the grid: at an interval of 60 s it may fall at 0.3 s and
        // the origin at 40 s, where next_due puts the second check.
        return {now + spread_offset(id, span), now + spread_offset(id, std::min(span, FIRST_CHECK_WINDOW))};
    }
    // A stored time can be anything a host recorded, up to the int64
    // limits, so the sum is taken with an overflow check.
    int64_t wait = 0;
    // A sum that overflows is discarded: a positive last_check then lies far ahead and waits a
    // full interval, any other far back and is due at once.
    if (__builtin_add_overflow(last_check, interval.count(), &wait) ||
        __builtin_sub_overflow(wait, wall_now, &wait))
        wait = last_check > 0 ? interval.count() : 0;
    // Last checked at 1000 with interval 60, a clock at 1045 waits 15 s and one at 2000 waits 0. A
    // last check ahead of the clock waits at most 60 s.
    const ScheduleClock::time_point start =
        now + std::chrono::seconds(std::clamp<int64_t>(wait, 0, interval.count()));
    return {start, start};
}

void DueQueue::push(uint64_t key, ScheduleClock::time_point due) {
    // Needed first, since emplace leaves an existing key's entry in due_ unchanged while order_
    // would gain a second one.
    remove(key);
    const uint64_t order = pushes_++;
    order_.emplace(due, order, key);
    due_.emplace(key, std::make_pair(due, order));
}

void DueQueue::remove(uint64_t key) noexcept {
    const auto it = due_.find(key);
    if (it == due_.end()) return;
    // The set finds an entry only by its whole tuple, which is why due_ keeps the queueing number
    // beside the due time.
    order_.erase(std::make_tuple(it->second.first, it->second.second, key));
    due_.erase(it);
}

std::optional<ScheduleClock::time_point> DueQueue::earliest() const noexcept {
    if (order_.empty()) return std::nullopt;
    return std::get<0>(*order_.begin());
}

std::optional<uint64_t> DueQueue::pop_due(ScheduleClock::time_point now) {
    if (order_.empty() || std::get<0>(*order_.begin()) > now) return std::nullopt;
    // Copied out before the erase destroys the entry it is read from.
    const uint64_t key = std::get<2>(*order_.begin());
    order_.erase(order_.begin());
    due_.erase(key);
    return key;
}

}  // namespace uptimectl
