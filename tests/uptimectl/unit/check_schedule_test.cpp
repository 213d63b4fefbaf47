// The check grid and the due queue against a clock the test sets.
#include "loop/check_schedule.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace uptimectl {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const ScheduleClock::time_point T0 = ScheduleClock::time_point(seconds(1000));

std::string id_number(unsigned n) {
    char id[40];
    std::snprintf(id, sizeof id, "3f0c9a52-6a1e-4d6b-9c39-%012x", n);
    return id;
}

TEST(CheckSchedule, SpreadsFirstChecksOverTheInterval) {
    // 128 monitors at 1 s: every tenth of the second gets some of them, none
    // gets a crowd, and the same id always lands in the same place.
    std::array<int, 10> tenths{};
    for (unsigned n = 0; n < 128; ++n) {
        const microseconds offset = spread_offset(id_number(n), seconds(1));
        ASSERT_GE(offset.count(), 0);
        ASSERT_LT(offset, seconds(1));
        EXPECT_EQ(offset, spread_offset(id_number(n), seconds(1)));
        ++tenths[static_cast<std::size_t>(offset.count() / 100'000)];
    }
    for (std::size_t t = 0; t < tenths.size(); ++t) {
        EXPECT_GE(tenths[t], 4) << "tenth " << t;
        EXPECT_LE(tenths[t], 26) << "tenth " << t;
    }
    EXPECT_EQ(spread_offset("any", microseconds(0)).count(), 0);
    EXPECT_EQ(spread_offset("any", microseconds(1)).count(), 0);
}

TEST(CheckSchedule, NextCheckStaysOnTheGrid) {
    struct Case {
        milliseconds after;  // since T0, the grid's origin
        milliseconds next;
    };
    const Case cases[] = {
        {milliseconds(-5), milliseconds(0)},    // before the origin: the origin
        {milliseconds(0), milliseconds(1000)},  // the point just checked: the next one
        {milliseconds(3), milliseconds(1000)},  // a check that began late keeps the grid
        {milliseconds(999), milliseconds(1000)},  {milliseconds(1000), milliseconds(2000)},
        {milliseconds(3500), milliseconds(4000)},  // a check that ran long skips the missed points
    };
    for (const Case &c : cases)
        EXPECT_EQ(next_on_grid(T0, seconds(1), T0 + c.after), T0 + c.next) << c.after.count() << " ms";
}

TEST(CheckSchedule, NextDueAfterALateOrLongCheck) {
    // A 1 s grid from T0; the check was due at `due` and finished at `finished`.
    struct Case {
        milliseconds due;
        milliseconds finished;
        milliseconds next;
    };
    const Case cases[] = {
        {milliseconds(0), milliseconds(2), milliseconds(1000)},     // on time
        {milliseconds(0), milliseconds(700), milliseconds(1000)},   // began late or ran long: the grid holds
        {milliseconds(0), milliseconds(1000), milliseconds(1000)},  // ended on the next point: due then
        {milliseconds(0), milliseconds(1400), milliseconds(1000)},  // ran past it: once, at once
        {milliseconds(0), milliseconds(3700), milliseconds(3000)},  // past three: still once, not three
        {milliseconds(3000), milliseconds(3100), milliseconds(4000)},  // that catch-up: back on the grid
        {milliseconds(-600), milliseconds(-550), milliseconds(0)},     // a first check before the grid
        {milliseconds(-600), milliseconds(200), milliseconds(0)},      // ... that ran into it
    };
    for (const Case &c : cases)
        EXPECT_EQ(next_due(T0, seconds(1), T0 + c.due, T0 + c.finished), T0 + c.next)
            << c.due.count() << " ms, finished " << c.finished.count() << " ms";
}

TEST(CheckSchedule, GridStartSpreadsNewMonitorsAndCarriesStoredRhythms) {
    const int64_t wall = 1'700'000'000;
    const std::string id = id_number(7);
    // Never checked, 1 s: first check and grid at its spread offset.
    const GridStart fast = grid_start(id, seconds(1), 0, wall, T0);
    EXPECT_EQ(fast.first, T0 + spread_offset(id, seconds(1)));
    EXPECT_EQ(fast.origin, fast.first);
    // Never checked, 1 h: first check within the first second, grid spread over the hour.
    const GridStart slow = grid_start(id, seconds(3600), 0, wall, T0);
    EXPECT_EQ(slow.first, T0 + spread_offset(id, seconds(1)));
    EXPECT_EQ(slow.origin, T0 + spread_offset(id, seconds(3600)));
    // Checked before: due when the interval has passed since, clamped to [now, now + interval].
    struct Case {
        int64_t last_check;
        seconds start;
    };
    const Case cases[] = {
        {wall - 20, seconds(40)},   // 60 s interval, checked 20 s ago
        {wall - 600, seconds(0)},   // overdue: at once
        {wall + 500, seconds(60)},  // stored in the future: one interval away at most
        {INT64_MAX, seconds(60)},   // the sum overflows: one interval
        {INT64_MIN, seconds(0)},
    };
    for (const Case &c : cases) {
        const GridStart g = grid_start(id, seconds(60), c.last_check, wall, T0);
        EXPECT_EQ(g.origin, T0 + c.start) << c.last_check;
        EXPECT_EQ(g.first, g.origin) << c.last_check;
    }
}

TEST(CheckSchedule, MostOverdueComesOutFirst) {
    DueQueue queue;
    queue.push(1, T0 + milliseconds(30));
    queue.push(2, T0 + milliseconds(10));
    queue.push(3, T0 + milliseconds(20));
    queue.push(4, T0 + milliseconds(10));  // same time as 2, queued after it
    queue.push(5, T0 + milliseconds(500));
    EXPECT_EQ(queue.earliest(), T0 + milliseconds(10));
    // Four due at 40 ms, more than a pool of workers takes at once: they come
    // out by how long they have waited.
    std::vector<uint64_t> order;
    while (const auto key = queue.pop_due(T0 + milliseconds(40))) order.push_back(*key);
    EXPECT_EQ(order, (std::vector<uint64_t>{2, 4, 3, 1}));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.pop_due(T0 + milliseconds(499)), std::nullopt);
    EXPECT_EQ(queue.pop_due(T0 + milliseconds(500)), 5u);
    EXPECT_EQ(queue.earliest(), std::nullopt);
}

TEST(CheckSchedule, RequeueAndRemoveKeepOnePlacePerKey) {
    DueQueue queue;
    queue.push(7, T0 + milliseconds(10));
    queue.push(7, T0 + milliseconds(50));  // moved, not added
    queue.push(8, T0 + milliseconds(20));
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pop_due(T0 + milliseconds(30)), 8u);
    EXPECT_EQ(queue.pop_due(T0 + milliseconds(30)), std::nullopt);
    queue.remove(7);
    queue.remove(9);  // not queued: nothing happens
    EXPECT_FALSE(queue.contains(7));
    EXPECT_EQ(queue.pop_due(T0 + seconds(10)), std::nullopt);
}

}  // namespace
}  // namespace uptimectl
