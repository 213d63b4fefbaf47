// The alert policy fed sequences of results: when alerts open, remind and
// resolve, what their `since` is, and which results come too late to count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/alert_policy.h"

namespace uptimectl {
namespace {

struct Result {
    int32_t status;  // 0 down, 1 up, 2 pending
    int64_t time;
};

struct Case {
    const char *name;
    AlertPolicy policy;
    std::vector<Result> results;
    // One letter per result: '.' nothing, 'o' opened, 'r' reminder, 'R'
    // resolved, 'b' a back-fill that is not judged.
    std::string notices;
    int64_t since;  // of the last notice
};

std::string run(const Case &c, MonitorAlertState &state, Notification &last) {
    std::string made;
    for (const Result &r : c.results) {
        if (is_backfill(state, r.time)) {
            made += 'b';
            continue;
        }
        const std::optional<Notification> n = observe_result(state, c.policy, r.status, 1.0, r.time);
        if (!n) {
            made += '.';
            continue;
        }
        last = *n;
        made += n->kind == NoticeKind::opened ? 'o' : n->kind == NoticeKind::reminder ? 'r' : 'R';
    }
    return made;
}

TEST(AlertPolicy, SequencesOfResults) {
    const AlertPolicy two{2, 1, 0, true};
    const AlertPolicy remind{1, 2, 60, true};
    const std::vector<Case> cases{
        {"two downs open, one up resolves", two, {{0, 100}, {0, 110}, {1, 120}}, ".oR", 100},
        {"an up between downs starts the run again",
         two,
         {{0, 100}, {1, 110}, {0, 120}, {0, 130}},
         "...o",
         120},
        {"pending counts as neither", two, {{0, 100}, {2, 110}, {0, 120}}, "..o", 100},
        {"since is the first failure, not the opening",
         AlertPolicy{3, 1, 0, true},
         {{0, 100}, {0, 200}, {0, 300}},
         "..o",
         100},
        {"reminders at the period; an up short of the threshold keeps the alert",
         remind,
         {{0, 100}, {0, 159}, {0, 160}, {1, 170}, {0, 220}, {1, 230}, {1, 240}},
         "o.r.r.R",
         100},
        {"back-filled downs open nothing", two, {{1, 1000}, {0, 10}, {0, 20}, {1, 1010}}, ".bb.", 0},
        {"a back-filled up resolves nothing", two, {{0, 100}, {0, 110}, {1, 50}, {1, 120}}, ".obR", 100},
        {"a result of the same second is judged", two, {{0, 100}, {0, 100}}, ".o", 100},
        {"results in order from the start are judged", two, {{0, 10}, {0, 20}}, ".o", 10},
    };
    for (const Case &c : cases) {
        MonitorAlertState state;
        state.subject.monitor_id = "m";
        Notification last;
        EXPECT_EQ(run(c, state, last), c.notices) << c.name;
        if (c.since != 0) {
            EXPECT_EQ(last.since, c.since) << c.name;
        }
    }
}

TEST(AlertPolicy, AFutureResultHoldsOffOlderOnesUntilItsTime) {
    MonitorAlertState state;
    observe_result(state, AlertPolicy{}, 1, 1.0, 5000);
    EXPECT_TRUE(is_backfill(state, 4999));
    EXPECT_FALSE(is_backfill(state, 5000));
    observe_result(state, AlertPolicy{}, 1, 1.0, 100);  // a check's own result moves nothing back
    EXPECT_EQ(state.judged_until, 5000);
}

}  // namespace
}  // namespace uptimectl
