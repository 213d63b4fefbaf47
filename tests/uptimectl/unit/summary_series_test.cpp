// The overview's response-time buckets: their width, their alignment, and
// that a new heartbeat changes only the buckets it touches.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "serve/status_views.h"

namespace uptimectl {
namespace {

// `count` heartbeats `step` seconds apart from `first`, latency varying, a
// down every 50th.
std::vector<StoredHeartbeat> ring_of(int count, int64_t first, int64_t step) {
    std::vector<StoredHeartbeat> ring;
    for (int i = 0; i < count; ++i)
        ring.push_back({first + step * i, static_cast<uint8_t>(i % 50 == 7 ? 0 : 1),
                        static_cast<float>(3 + i * 7 % 11)});
    return ring;
}

void expect_sound(const Series &series, const std::vector<StoredHeartbeat> &ring) {
    ASSERT_GT(series.step, 0);
    EXPECT_LE(series.points.size(), static_cast<std::size_t>(SERIES_POINTS));
    int counted = 0, downs = 0;
    for (std::size_t i = 0; i < series.points.size(); ++i) {
        const SeriesPoint &p = series.points[i];
        EXPECT_EQ(p.start % series.step, 0) << "point " << i;
        if (i > 0) {
            EXPECT_GT(p.start, series.points[i - 1].start) << "point " << i;
        }
        EXPECT_LE(p.min, p.mean);
        EXPECT_LE(p.mean, p.max);
        counted += p.count;
        downs += p.downs;
    }
    int ring_downs = 0;
    for (const StoredHeartbeat &b : ring) ring_downs += b.status == 0;
    EXPECT_EQ(counted, static_cast<int>(ring.size()));
    EXPECT_EQ(downs, ring_downs);
}

TEST(SummarySeries, StepIsTheSmallestRungThatFits) {
    struct Case {
        int64_t oldest, newest, step;
    };
    const Case cases[] = {
        {1000, 1000, 1},        // one heartbeat
        {1000, 1000 + 118, 1},  // 118 widths of 1 s fit
        {1000, 1000 + 119, 2},
        {0, 4095, 45},                    // a full ring at 1 s
        {0, 4095 * 60, 2700},             // a full ring at 60 s
        {0, 118 * 86400, 86400},          // the last rung that divides a day
        {0, 118 * 86400 + 1, 2 * 86400},  // then whole days, doubling
        {5000, 1000, 1},                  // newest before oldest: no span
    };
    for (const Case &c : cases)
        EXPECT_EQ(series_step(c.oldest, c.newest), c.step) << c.oldest << " to " << c.newest;
}

TEST(SummarySeries, NewHeartbeatChangesOnlyTheEndsOfAFullRing) {
    // A full ring at 1 s rolls on by one: the oldest heartbeat leaves, a
    // new one comes. Every bucket between the first and the last is the same.
    std::vector<StoredHeartbeat> ring = ring_of(RING_CAPACITY, 1'700'000'003, 1);
    const Series before = bucket_series(ring);
    expect_sound(before, ring);
    ring.erase(ring.begin());
    ring.push_back({ring.back().time + 1, 1, 4.0f});
    const Series after = bucket_series(ring);
    expect_sound(after, ring);
    ASSERT_EQ(after.step, before.step);
    std::size_t same = 0;
    for (const SeriesPoint &p : after.points)
        for (const SeriesPoint &q : before.points)
            if (p.start == q.start && p.count == q.count && p.min == q.min && p.mean == q.mean &&
                p.max == q.max && p.downs == q.downs)
                ++same;
    EXPECT_GE(same, after.points.size() - 2);
    EXPECT_GE(same, before.points.size() - 2);
}

TEST(SummarySeries, BucketsHoldTheirOwnTimesOnly) {
    // Heartbeats at 30 s over 8970 s: 76 s a width at least, so 90 s
    // buckets, three heartbeats to each, starting on a multiple of 90 s.
    const std::vector<StoredHeartbeat> ring = ring_of(300, 1'700'000'000, 30);
    const Series series = bucket_series(ring);
    expect_sound(series, ring);
    ASSERT_EQ(series.step, 90);
    EXPECT_EQ(series.points.front().start, 1'700'000'000 / 90 * 90);
    for (const SeriesPoint &p : series.points) {
        int inside = 0;
        for (const StoredHeartbeat &b : ring) inside += b.time >= p.start && b.time < p.start + series.step;
        EXPECT_EQ(p.count, inside) << p.start;
    }
}

TEST(SummarySeries, ClockSetBackAndWildTimesStayInBounds) {
    std::vector<StoredHeartbeat> back = ring_of(2000, 1'700'000'000, 5);
    for (int i = 1000; i < 2000; ++i)
        back[static_cast<std::size_t>(i)].time -= 4000;  // set back over an hour
    expect_sound(bucket_series(back), back);

    const std::vector<StoredHeartbeat> wild = {{std::numeric_limits<int64_t>::min(), 1, 1.0f},
                                               {0, 0, 2.0f},
                                               {std::numeric_limits<int64_t>::max(), 1, 3.0f}};
    expect_sound(bucket_series(wild), wild);
    EXPECT_TRUE(bucket_series({}).points.empty());
}

}  // namespace
}  // namespace uptimectl
