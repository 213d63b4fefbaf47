// Where monitors live among shards, and how long a dying worker waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop/restart_backoff.h"
#include "session/shards.h"

namespace uptimectl {
namespace {

// Checks how place_monitors assigns wanted monitors to shards, how plan_rebalance empties high
// shards into lower ones, and how RestartBackoff spaces restarts. Stored layouts are vectors
// indexed by shard number, built from numbered names, so two calls with one prefix share their
// names and a shorter call leaves out the last ones. The placement and rebalance tests compare
// monitor counts per shard, while the backoff test drives one object through a sequence in which
// each wait depends on the exits before it.
std::vector<std::string> names(const std::string &prefix, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// Takes the first list by value, so the caller's list is untouched and calls can be nested to join
// several shards.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct PlacementCase {
    const char *what;
    std::vector<std::vector<std::string>> stored;
    std::vector<std::string> wanted;
    // Stored monitors that are no longer wanted are not counted here.
    std::vector<std::size_t> shard_counts;  // how many wanted monitors each shard gets
    std::size_t shards;
};

TEST(PlaceMonitors, FillsToTheMarginAndKeepsEveryStoredMonitorWhereItIs) {
    // New monitors fill a shard up to 112, so 300 split into 112, 112 and 76. A shard already
    // holding 128 keeps them all but takes no more. With 100, 112 and 5 stored, 20 additions put
    // 12 in shard 0, none in shard 1 and the last 8 in shard 2, making 13.
    const std::vector<PlacementCase> cases = {
        {"an empty directory takes a small file in shard 0", {{}}, names("m", 5), {5}, 1},
        {"a large file fills shards to the margin", {{}}, names("m", 300), {112, 112, 76}, 3},
        {"a full today's directory keeps its 128 and adds beside them",
         {names("a", 128)},
         joined(names("a", 128), names("b", 10)),
         {128, 10},
         2},
        {"additions go to the lowest shard with room first",
         {names("a", 100), names("b", 112), names("c", 5)},
         joined(joined(joined(names("a", 100), names("b", 112)), names("c", 5)), names("n", 20)),
         {112, 112, 13},
         3},
        {"a deleted monitor's place is taken by a new one",
         {names("a", 112), names("b", 50)},
         joined(joined(names("a", 111), names("b", 50)), {"new"}),
         {112, 50},
         2},
        {"an emptied shard is counted and refilled",
         {names("a", 112), {}, names("c", 3)},
         joined(joined(names("a", 112), names("c", 3)), names("n", 4)),
         {112, 4, 3},
         3},
    };
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(c.what);
        const Placement p = place_monitors(c.stored, c.wanted);
        // shard_of runs parallel to wanted, entry for entry, and the loop below indexes both with
        // i.
        ASSERT_EQ(p.shard_of.size(), c.wanted.size());
        EXPECT_EQ(p.shards, c.shards);
        std::vector<std::size_t> counts(p.shards, 0);
        for (std::size_t i = 0; i < c.wanted.size(); ++i) {
            // Must stop the test here, since the next line uses the shard number as an index into
            // counts.
            ASSERT_LT(p.shard_of[i], p.shards);
            ++counts[p.shard_of[i]];
            // A wanted monitor found in a stored shard must get that same shard; a new name
            // matches nothing and is checked only through the counts.
            for (std::size_t s = 0; s < c.stored.size(); ++s) {
                for (const std::string &n : c.stored[s]) {
                    if (n == c.wanted[i]) {
                        EXPECT_EQ(p.shard_of[i], s) << n << " moved";
                    }
                }
            }
        }
        EXPECT_EQ(counts, c.shard_counts);
    }
}

TEST(PlanRebalance, PacksTheHighestShardsDownAndNeverUp) {
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> stored;
        std::vector<std::size_t> after;
    };
    // Room is measured against the same 112. Shards of 100 and 90 have room for 12 and 22, so the
    // last shard's 20 split into 12 and 8, giving 112 and 98. Two shards of 100 have room for only
    // 24 together, so a shard of 30 stays where it is.
    const std::vector<Case> cases = {
        {"packed shards stay", {names("a", 112), names("b", 40)}, {112, 40}},
        {"a thinned-out shard takes the last one's monitors",
         {names("a", 50), names("b", 112), names("c", 30)},
         {80, 112, 0}},
        {"a shard above the margin gives nothing up", {names("a", 128), names("b", 10)}, {128, 10}},
        {"room below spreads over several shards",
         {names("a", 100), names("b", 90), names("c", 20)},
         {112, 98, 0}},
        {"a shard moves whole or not at all",
         {names("a", 100), names("b", 100), names("c", 30)},
         {100, 100, 30}},
        {"empty shards in between are skipped", {names("a", 10), {}, names("c", 5)}, {15, 0, 0}},
        {"a single shard has nothing to do", {names("a", 7)}, {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Replays the planned moves on plain counts. An emptied shard stays in the list as 0, so
        // shard numbers do not shift.
        std::vector<std::size_t> count;
        for (const auto &s : c.stored) count.push_back(s.size());
        for (const ShardMove &m : plan_rebalance(c.stored)) {
            EXPECT_LT(m.to, m.from) << m.name;
            --count[m.from];
            ++count[m.to];
        }
        EXPECT_EQ(count, c.after);
    }
}

TEST(RestartBackoff, DoublesAfterQuickExitsAndStartsOverAfterASteadyRun) {
    using std::chrono::milliseconds;
    RestartBackoff b;
    const milliseconds quick{50};
    // The wait after 25600 ms would double to 51200 ms, so it is held at 30000 ms and stays there.
    const std::vector<milliseconds> expected = {milliseconds(200),   milliseconds(400),   milliseconds(800),
                                                milliseconds(1600),  milliseconds(3200),  milliseconds(6400),
                                                milliseconds(12800), milliseconds(25600), milliseconds(30000),
                                                milliseconds(30000)};
    for (const milliseconds want : expected) EXPECT_EQ(b.after_exit(quick), want);
    // A run of exactly STEADY already counts as steady. The object is at its longest wait at this
    // point, so the drop to FIRST shows the reset, and the next quick exit goes on doubling from
    // there.
    EXPECT_EQ(b.after_exit(RestartBackoff::STEADY), RestartBackoff::FIRST);
    EXPECT_EQ(b.after_exit(quick), milliseconds(400));
    // Doubling this often without a cap would overflow any 64-bit count of milliseconds.
    for (int i = 0; i < 200; ++i) b.after_exit(quick);  // never wraps around
    EXPECT_EQ(b.after_exit(quick), RestartBackoff::LONGEST);
}

}  // namespace
}  // namespace uptimectl
