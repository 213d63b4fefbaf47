// What recording a heartbeat does to the ring, the daily buckets and the
// monitor's latest result.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/state.h"
#include "history/history.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue::DAILY_BUCKET_COUNT;
using ue::Monitor;
using ue::record_heartbeat_internal;
using ue_test::EngineTest;

// A zeroed record on the heap (it is 55 KB).
struct FreshMonitor {
    FreshMonitor() : m(new Monitor()) {}
    ~FreshMonitor() { delete m; }
    Monitor *m;
};

// hb_head is the next slot to write. After 4097 records it has gone round once and stands at 4097
// - 4096 = 1, while hb_count stays at the capacity.
TEST(Record, RingWrapsAfter4096AndOverwritesTheOldest) {
    FreshMonitor f;
    for (int i = 0; i < 4097; i++) record_heartbeat_internal(*f.m, 1, 1000 + i, 1.0);
    EXPECT_EQ(f.m->hb_count, 4096);
    EXPECT_EQ(f.m->hb_head, 1);
    EXPECT_EQ(int64_t{f.m->heartbeats[0].time}, 1000 + 4096);  // the 4097th took slot 0
    // ring_slot counts from the oldest entry. Time 1000 was overwritten, so position 0 now gives
    // 1001.
    EXPECT_EQ(int64_t{f.m->heartbeats[ue::ring_slot(*f.m, 0)].time}, 1001);
}

TEST(Record, HeartbeatFieldsAndLatestResult) {
    FreshMonitor f;
    // 0x1FF needs nine bits, so the ring's byte and the monitor's 32-bit status must differ
    // afterwards.
    record_heartbeat_internal(*f.m, 0x1FF, -5, 12.3);
    const ue::Heartbeat &hb = f.m->heartbeats[0];
    EXPECT_EQ(int64_t{hb.time}, -5);
    EXPECT_EQ(hb.status, 0xFF);  // the low 8 bits
    // Brace initialization from a double would not compile here, so this also holds the ring's
    // latency to a type that fits a float.
    EXPECT_EQ(float{hb.latency_ms}, 12.3f);
    EXPECT_EQ(f.m->status, 0x1FF);  // all 32 bits
    EXPECT_EQ(f.m->last_check, -5);
    EXPECT_EQ(f.m->last_latency_ms, 12.3);  // the double, not the float
}

TEST(Record, LatencyBeyondFloatRangeIsInfinityInTheRingOnly) {
    FreshMonitor f;
    record_heartbeat_internal(*f.m, 1, 1, 1e300);
    record_heartbeat_internal(*f.m, 1, 1, -1e300);
    record_heartbeat_internal(*f.m, 1, 1, std::numeric_limits<double>::quiet_NaN());
    // This value lies just above the largest float, but by less than half a step, so rounding
    // brings it back to that float. A plain "greater than the maximum" test would wrongly give
    // infinity.
    record_heartbeat_internal(*f.m, 1, 1, 3.4028235e38);  // rounds to FLT_MAX
    EXPECT_EQ(float{f.m->heartbeats[0].latency_ms}, std::numeric_limits<float>::infinity());
    EXPECT_EQ(float{f.m->heartbeats[1].latency_ms}, -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(float{f.m->heartbeats[2].latency_ms}));
    EXPECT_EQ(float{f.m->heartbeats[3].latency_ms}, std::numeric_limits<float>::max());
    // The latest result is now the previous call's, so the huge value is recorded again before the
    // double is checked.
    record_heartbeat_internal(*f.m, 1, 1, 1e300);
    EXPECT_EQ(f.m->last_latency_ms, 1e300);
}

// A day is the time divided by 86400: 86399 gives 0, 86400 gives 1, and both 200000 and 172805
// give 2. Day 2 therefore collects 100 + 1 results in one bucket.
TEST(Record, DaysSplitAtMidnightUtcAndShareABucketPerDay) {
    FreshMonitor f;
    record_heartbeat_internal(*f.m, 1, 86399, 1.0);
    record_heartbeat_internal(*f.m, 0, 86400, 1.0);
    for (int i = 0; i < 100; i++)
        record_heartbeat_internal(*f.m, 1, 200000, 1.0);  // day 2, far apart in the ring
    record_heartbeat_internal(*f.m, 1, 2 * 86400 + 5, 1.0);
    int occupied = 0;
    for (const auto &b : f.m->daily_buckets) {
        // A total of zero marks a free bucket. Untouched buckets also have day 0, so without this
        // skip they would be taken for the real day 0.
        if (b.total_count == 0) continue;
        occupied++;
        if (b.day == 0) {
            EXPECT_EQ(b.up_count, 1u);
        } else if (b.day == 1) {
            EXPECT_EQ(b.up_count, 0u);
        } else {
            EXPECT_EQ(b.day, 2);
            EXPECT_EQ(b.total_count, 101u);
        }
    }
    EXPECT_EQ(occupied, 3);
}

TEST(Record, NegativeTimesTruncateTowardZero) {
    FreshMonitor f;
    record_heartbeat_internal(*f.m, 1, -1, 1.0);
    // -1 / 86400 is 0 in C++, where rounding down would give -1. The first day recorded lands in
    // the last bucket because free buckets are taken from the top.
    EXPECT_EQ(f.m->daily_buckets[DAILY_BUCKET_COUNT - 1].day, 0);
}

TEST(Record, OnlyStatusOneCountsAsUp) {
    FreshMonitor f;
    // 257 has the low byte 1, so it would count as up if the ring's shortened status were compared
    // instead of the full value.
    for (int32_t status : {0, 2, 257, -1, 1}) record_heartbeat_internal(*f.m, status, 10, 1.0);
    const ue::DailyBucket &b = f.m->daily_buckets[DAILY_BUCKET_COUNT - 1];
    EXPECT_EQ(b.total_count, 5u);
    EXPECT_EQ(b.up_count, 1u);
    record_heartbeat_internal(*f.m, 2, 10, 1.0);
    EXPECT_EQ(f.m->status, 2);
}

TEST(Record, NewDayTakesTheHighestFreeBucket) {
    FreshMonitor f;
    // The initializer order is day, up count, total count. A total of 1 makes each bucket occupied
    // until positions 3 and 7 are freed below.
    for (int i = 0; i < DAILY_BUCKET_COUNT; i++) f.m->daily_buckets[i] = {1000 + i, 1, 1};
    f.m->daily_buckets[3].total_count = 0;
    f.m->daily_buckets[7].total_count = 0;
    record_heartbeat_internal(*f.m, 1, 5000 * 86400LL, 1.0);
    EXPECT_EQ(f.m->daily_buckets[7].day, 5000);
    EXPECT_EQ(f.m->daily_buckets[7].total_count, 1u);
    EXPECT_EQ(f.m->daily_buckets[3].total_count, 0u);
}

TEST(Record, ExistingDayIsFoundWhereverItLies) {
    FreshMonitor f;
    // All totals are zero, so position 89 is free and would be taken if the search for a free
    // bucket came before the search for the day.
    for (int i = 0; i < DAILY_BUCKET_COUNT; i++) f.m->daily_buckets[i] = {1000 + i, 0, 0};
    f.m->daily_buckets[80] = {42, 1, 1};
    record_heartbeat_internal(*f.m, 1, 42 * 86400LL, 1.0);
    EXPECT_EQ(f.m->daily_buckets[80].total_count, 2u);
    EXPECT_EQ(f.m->daily_buckets[80].up_count, 2u);
    EXPECT_EQ(f.m->daily_buckets[89].total_count, 0u);
}

TEST(Record, FullBucketsLoseTheSmallestDayEvenForAnOlderNewDay) {
    FreshMonitor f;
    for (int i = 0; i < DAILY_BUCKET_COUNT; i++) f.m->daily_buckets[i] = {2000 - i % 45, 5, 9};
    // Days 1956 sit at positions 44 and 89: the lower position is replaced.
    record_heartbeat_internal(*f.m, 0, 100 * 86400LL, 1.0);
    // The replaced bucket starts afresh: the old counts of 5 and 9 must not carry over into the
    // new day.
    EXPECT_EQ(f.m->daily_buckets[44].day, 100);
    EXPECT_EQ(f.m->daily_buckets[44].up_count, 0u);
    EXPECT_EQ(f.m->daily_buckets[44].total_count, 1u);
    EXPECT_EQ(f.m->daily_buckets[89].day, 1956);
}

// Ring order is the order of recording, not of time, so last_check may go back, here from 5000 to
// 100.
TEST(Record, OlderTimeStillBecomesTheNewest) {
    FreshMonitor f;
    record_heartbeat_internal(*f.m, 1, 5000, 1.0);
    record_heartbeat_internal(*f.m, 0, 100, 2.0);
    EXPECT_EQ(int64_t{f.m->heartbeats[ue::ring_slot(*f.m, 1)].time}, 100);
    EXPECT_EQ(f.m->last_check, 100);
}

TEST_F(EngineTest, HeartbeatRecordStoresAnyValuesAndWritesNoFile) {
    std::string id = add_monitor();
    // Listed after the monitor is added, so files made by adding it do not count as a change.
    auto files_before = ue_test::list_dir(dir_.file("data/" + id));
    EXPECT_EQ(uptime_heartbeat_record(id.c_str(), INT32_MIN, INT64_MIN, -0.0), 0);
    EXPECT_EQ(uptime_heartbeat_record(id.c_str(), INT32_MAX, INT64_MAX, 1e308), 0);
    const Monitor &m = ue::s_monitors[0];
    EXPECT_EQ(m.hb_count, 2);
    EXPECT_EQ(m.status, INT32_MAX);
    EXPECT_EQ(m.last_check, INT64_MAX);
    EXPECT_EQ(ue_test::list_dir(dir_.file("data/" + id)), files_before);
}

}  // namespace
