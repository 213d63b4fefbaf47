// The ninety-day uptime: the bucket window, the ring fallback and the limit.
#include <gtest/gtest.h>

#include <ctime>

#include "core/state.h"
#include "history/history.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue::compute_uptime_90d;
using ue::Monitor;
using ue::record_heartbeat_internal;
using ue_test::EngineTest;

constexpr int64_t kDay = 86400;
// The extra 4321 seconds put the time inside the day, so the tests also cover the division that
// drops them.
constexpr int64_t kNow = 20000 * kDay + 4321;  // day 20000

struct FreshMonitor {
    FreshMonitor() : m(new Monitor()) {}
    ~FreshMonitor() { delete m; }
    Monitor *m;
};

// With no results at all there is nothing to divide by, and the answer is 100 rather than 0 or
// NaN.
TEST(Uptime, NoResultMeansOneHundred) {
    FreshMonitor f;
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 100.0);
}

TEST(Uptime, ShareOfUpResultsToday) {
    FreshMonitor f;
    for (int s : {1, 1, 0, 1}) record_heartbeat_internal(*f.m, s, kNow, 1.0);
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 75.0);
}

// The first day is 20000 - 90 = 19910, inclusive, and there is no upper limit. The future failure
// makes it one up of two results.
TEST(Uptime, WindowStartsNinetyDaysBeforeToday) {
    FreshMonitor f;
    record_heartbeat_internal(*f.m, 1, kNow - 90 * kDay, 1.0);  // day 19910: counts
    record_heartbeat_internal(*f.m, 0, kNow - 91 * kDay, 1.0);  // day 19909: does not
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 100.0);
    record_heartbeat_internal(*f.m, 0, kNow + 30 * kDay, 1.0);  // a future day counts
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 50.0);
}

// Times 1000 to 1009 fall on day 0, outside the window, so the ring is counted instead: 4 of 10.
TEST(Uptime, OnlyOldResultsFallBackToTheWholeRing) {
    FreshMonitor f;
    for (int i = 0; i < 10; i++) record_heartbeat_internal(*f.m, i < 4 ? 1 : 0, 1000 + i, 1.0);
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 40.0);
}

// The ring keeps the last 4096 results, of which 1024 are up: 25 percent. Dividing by all 5000
// recorded would give 20.48.
TEST(Uptime, RingFallbackCountsAWrappedRing) {
    FreshMonitor f;
    for (int i = 0; i < 5000; i++) record_heartbeat_internal(*f.m, i >= 5000 - 1024 ? 1 : 0, 1000, 1.0);
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 25.0);
}

TEST(Uptime, PendingResultsAreNotUp) {
    FreshMonitor f;
    for (int i = 0; i < 3; i++) record_heartbeat_internal(*f.m, STATUS_PENDING, kNow, 1.0);
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 0.0);
}

TEST(Uptime, MoreUpsThanResultsIsCappedAtOneHundred) {
    FreshMonitor f;
    f.m->daily_buckets[0] = {20000, 9, 3};
    EXPECT_EQ(compute_uptime_90d(*f.m, kNow), 100.0);
}

// Days 19911 to 20000 are all in the window, and two full totals already exceed 32 bits. One
// bucket without ups leaves 89 of 90 shares.
TEST(Uptime, BucketSumsDoNotOverflow) {
    FreshMonitor f;
    for (int i = 0; i < 90; i++) f.m->daily_buckets[i] = {20000 - i, UINT32_MAX, UINT32_MAX};
    f.m->daily_buckets[0].up_count = 0;
    EXPECT_DOUBLE_EQ(compute_uptime_90d(*f.m, kNow), 89.0 * 100.0 / 90.0);
}

TEST_F(EngineTest, PercentQueryFallsBackQuietly) {
    std::string id = add_monitor();
    // The query takes no time argument, so the results must carry the real time to fall in its
    // window.
    int64_t now = time(nullptr);
    uptime_heartbeat_record(id.c_str(), 1, now, 1.0);
    uptime_heartbeat_record(id.c_str(), 0, now, 1.0);
    EXPECT_EQ(uptime_get_percent_90d(id.c_str()), 50.0);
    // This failure sets the last error. The two queries after it return 100 and must leave that
    // message as it is.
    EXPECT_EQ(uptime_monitor_delete("nope"), -1);
    EXPECT_EQ(uptime_get_percent_90d("nope"), 100.0);
    EXPECT_EQ(uptime_get_percent_90d(nullptr), 100.0);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
}

}  // namespace
