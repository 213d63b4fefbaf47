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
    // 0 when the case makes no notice, which leaves nothing to compare.
    int64_t since;  // of the last notice
};

// Feeds the results in order to one state. A back-fill is marked and skipped before
// observe_result() can see it, so it changes neither the run of failures nor the alert: after an
// up at 1000, downs at 10 and 20 give "bb" and the up at 1010 still finds nothing open. `last`
// keeps the caller's value when no notice is made.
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
        // Any kind besides opened and reminder ends up as 'R' here, so a policy that can flap
        // belongs with run_held(), which names each kind through letter().
        made += n->kind == NoticeKind::opened ? 'o' : n->kind == NoticeKind::reminder ? 'r' : 'R';
    }
    return made;
}

TEST(AlertPolicy, SequencesOfResults) {
    // The numbers are the downs that open, the ups that resolve and the reminder period in
    // seconds.
    const AlertPolicy two{2, 1, 0, true};
    // Traced through the reminder case: 100 opens, 159 is one second early, 160 reminds, and 220
    // reminds again, 60 s after the last reminder. The up at 170 is only one of the two needed and
    // the down at 220 breaks that run, so it takes both 230 and 240 to resolve.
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
        {"a threshold of 0 opens at the first down as 1 does",
         AlertPolicy{0, 0, 0, true},
         {{0, 100}, {1, 110}},
         "oR",
         100},
        {"no reminders without a period", two, {{0, 100}, {0, 110}, {0, 100000}}, ".o.", 100},
        {"a pending result at the period reminds", remind, {{0, 100}, {2, 160}}, "or", 100},
        {"an up that resolves makes no reminder too",
         AlertPolicy{1, 1, 60, true},
         {{0, 100}, {1, 500}},
         "oR",
         100},
        {"a resolve is made when it is not sent",
         AlertPolicy{1, 1, 0, false},
         {{0, 100}, {1, 110}},
         "oR",
         100},
    };
    for (const Case &c : cases) {
        // A new state for each case: runs, open alerts and the time judged so far would otherwise
        // carry over into the next one.
        MonitorAlertState state;
        state.subject.monitor_id = "m";
        Notification last;
        EXPECT_EQ(run(c, state, last), c.notices) << c.name;
        if (c.since != 0) {
            EXPECT_EQ(last.since, c.since) << c.name;
        }
    }
}

// What each notice says of its alert across an open, reminders, a resolve
// and the next alert: ids a receiver can tell repeats by, and the run of
// failures so far.
TEST(AlertPolicy, NoticesNameTheirAlertAndTheRunSoFar) {
    // Two downs open, two ups resolve, and a reminder falls due 60 s after the previous notice:
    // opened at 110, reminded at 170 and 230.
    const AlertPolicy policy{2, 2, 60, true};
    struct Step {
        int32_t status;
        int64_t time;
        const char *event_id;  // "" when the result makes no notice
        int64_t failures, since;
    };
    // An event id joins the monitor, the alert's number, the kind and the reminder's number, which
    // is 0 for opened and resolved. `failures` counts downs only: 100, 110, 170 and 230 make the 4
    // that the resolve at 250 still reports. The next alert takes number 2 and starts its
    // reminders and failures afresh.
    const Step steps[] = {
        {0, 100, "", 0, 0},
        {0, 110, "m.1.opened.0", 2, 100},
        {1, 120, "", 0, 0},  // an up short of the resolve keeps the run
        {0, 170, "m.1.reminder.1", 3, 100},
        {0, 230, "m.1.reminder.2", 4, 100},
        {1, 240, "", 0, 0},
        {1, 250, "m.1.resolved.0", 4, 100},
        {0, 300, "", 0, 0},  // a new run, short of the threshold
        {0, 310, "m.2.opened.0", 2, 300},
        {0, 370, "m.2.reminder.1", 3, 300},
    };
    MonitorAlertState state;
    state.subject.monitor_id = "m";
    for (const Step &step : steps) {
        const std::optional<Notification> n = observe_result(state, policy, step.status, 1.0, step.time);
        SCOPED_TRACE(step.time);
        EXPECT_EQ(n ? n->event_id : "", step.event_id);
        if (!n) continue;
        EXPECT_EQ(n->failures, step.failures);
        EXPECT_EQ(n->since, step.since);
        EXPECT_EQ(n->time, step.time);
    }
    // The number moves on at an opening, not at a resolve: alert 1 kept it through 250, and the
    // opening at 310 made it 2.
    EXPECT_TRUE(state.open);
    EXPECT_EQ(state.alert_number, 2);
}

// judged_until is a high-water mark of result times. Once 5000 is judged, 4999 counts as a
// back-fill but 5000 does not, because results of the same second are still judged.
// observe_result() does not lower the mark when handed an older time.
TEST(AlertPolicy, AFutureResultHoldsOffOlderOnesUntilItsTime) {
    MonitorAlertState state;
    observe_result(state, AlertPolicy{}, 1, 1.0, 5000);
    EXPECT_TRUE(is_backfill(state, 4999));
    EXPECT_FALSE(is_backfill(state, 5000));
    observe_result(state, AlertPolicy{}, 1, 1.0, 100);  // a check's own result moves nothing back
    EXPECT_EQ(state.judged_until, 5000);
}

// One result and whether a monitor this one depends on is down meanwhile.
struct HeldResult {
    int32_t status;
    int64_t time;
    // Defaults to false, so a result written with two values is not held.
    bool held = false;
};

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// newly added kind. '?' occurs in no expected string, so a kind that got that far would fail its
// case.
char letter(NoticeKind kind) {
    switch (kind) {
        case NoticeKind::opened:
            return 'o';
        case NoticeKind::reminder:
            return 'r';
        case NoticeKind::resolved:
            return 'R';
        case NoticeKind::flapping:
            return 'f';
        case NoticeKind::steady:
            return 's';
        case NoticeKind::certificate_expiring:
            return 'e';
        case NoticeKind::certificate_reminder:
            return 'm';
        case NoticeKind::certificate_resolved:
            return 'n';
    }
    return '?';
}

// One letter per result as in SequencesOfResults, 'f' flapping, 's' steady;
// `last` is the last notice made.
std::string run_held(const AlertPolicy &policy, const std::vector<HeldResult> &results,
                     MonitorAlertState &state, Notification &last) {
    std::string made;
    for (const HeldResult &r : results) {
        // Unlike run(), this does not ask is_backfill() first: each result is judged, whatever its
        // time.
        const std::optional<Notification> n = observe_result(state, policy, r.status, 1.0, r.time, r.held);
        made += n ? letter(n->kind) : '.';
        if (n) last = *n;
    }
    return made;
}

// Held downs make no notice but still count towards the run. With two downs needed, held ones at
// 100 and 110 stay silent and the free one at 120 opens at once, being the third. An up at 110
// clears the run even while held, so the down at 120 is then the first of two.
TEST(AlertPolicy, ADependencyHoldsBackOnlyTheOpening) {
    // The fifth value, 0, turns flapping off, so the 600 s window after it has no effect on these
    // cases.
    const AlertPolicy two{2, 1, 0, true, 0, 600};
    const AlertPolicy remind{1, 1, 60, true, 0, 600};
    struct HeldCase {
        const char *name;
        AlertPolicy policy;
        std::vector<HeldResult> results;
        std::string notices;
        bool open_after;
    };
    const std::vector<HeldCase> cases{
        {"held downs open nothing", two, {{0, 100, true}, {0, 110, true}, {0, 120, true}}, "...", false},
        {"an alert opened before the parent went down still resolves",
         two,
         {{0, 100}, {0, 110}, {1, 120, true}},
         ".oR",
         false},
        {"and still reminds", remind, {{0, 100}, {0, 160, true}, {0, 220, true}}, "orr", true},
        {"held no more, the next down opens at once",
         two,
         {{0, 100, true}, {0, 110, true}, {0, 120}},
         "..o",
         true},
        {"an up while held starts the run again",
         two,
         {{0, 100, true}, {1, 110, true}, {0, 120}},
         "...",
         false},
    };
    for (const HeldCase &c : cases) {
        MonitorAlertState state;
        Notification last;
        EXPECT_EQ(run_held(c.policy, c.results, state, last), c.notices) << c.name;
        // Checked apart from the notices: a held opening must leave the state closed too, or the
        // next up would resolve an alert that was never announced.
        EXPECT_EQ(state.open, c.open_after) << c.name;
    }
}

TEST(AlertPolicy, OpenIfDueOpensWhatWasHeldBack) {
    const AlertPolicy two{2, 1, 0, true, 0, 600};
    struct DueCase {
        const char *name;
        std::vector<HeldResult> results;
        bool opens;
    };
    // Only a run that met the threshold, is still down and has no open alert may open. In the last
    // case the alert opened at 110 already, and a second opening would repeat it.
    const std::vector<DueCase> cases{
        {"threshold met while held", {{0, 100, true}, {0, 110, true}}, true},
        {"short of the threshold", {{0, 100, true}}, false},
        {"up again meanwhile", {{0, 100, true}, {0, 110, true}, {1, 120, true}}, false},
        {"open already", {{0, 100}, {0, 110}}, false},
    };
    for (const DueCase &c : cases) {
        MonitorAlertState state;
        Notification last;
        run_held(two, c.results, state, last);
        // 130 is later than each result above, which tells the two times apart: the notice carries
        // the time of this call, while `since` stays at the first held down, 100.
        const std::optional<Notification> n = open_if_due(state, two, 130);
        EXPECT_EQ(n.has_value(), c.opens) << c.name;
        if (n) {
            EXPECT_EQ(n->kind, NoticeKind::opened) << c.name;
            EXPECT_EQ(n->since, 100) << c.name;
            EXPECT_EQ(n->time, 130) << c.name;
        }
    }
}

TEST(AlertPolicy, HoldsDependentsWhileDownOrOpen) {
    MonitorAlertState state;
    EXPECT_FALSE(holds_dependents(state));  // nothing judged yet
    // Needing two ups to resolve creates the moment at 120 when the monitor is up and its alert
    // still open; the second up at 130 closes the alert and lets the dependents go.
    const AlertPolicy policy{2, 2, 0, true, 0, 600};
    observe_result(state, policy, 0, 1.0, 100);
    EXPECT_TRUE(holds_dependents(state));  // down, below its own threshold
    observe_result(state, policy, 0, 1.0, 110);
    observe_result(state, policy, 1, 1.0, 120);
    EXPECT_TRUE(holds_dependents(state));  // up, but its alert is still open
    observe_result(state, policy, 1, 1.0, 130);
    EXPECT_FALSE(holds_dependents(state));
}

TEST(AlertPolicy, FlappingSequences) {
    // Three changes within 100 s flap; steady after 100 s without one.
    const AlertPolicy flap{1, 1, 0, true, 3, 100};
    struct FlapCase {
        const char *name;
        AlertPolicy policy;
        std::vector<HeldResult> results;
        std::string notices;
        const char *last_state;  // of the last flapping or steady notice
        // Steady down normally opens an alert. In the held case the steady notice still comes at
        // 130, 100 s after the last change, but no alert opens with it.
        bool open_after;
    };
    // In the first case the changes at 30, 60 and 90 fall within 100 s, so 90 gives 'f' in place
    // of a resolve. The changes at 120 and 150 stay silent, and quiet is measured from the last of
    // them: 240 is 90 s on, 250 is 100 s on and gives 's'. The second case changes last at 120, so
    // 219 is still too early and 220 is steady. A first result is no change, having nothing before
    // it.
    const std::vector<FlapCase> cases{
        {"flips every 30 s: one flapping notice, then steady up",
         flap,
         {{0, 0}, {1, 30}, {0, 60}, {1, 90}, {0, 120}, {1, 150}, {1, 180}, {1, 240}, {1, 250}, {1, 260}},
         "oRof....s.",
         "up",
         false},
        {"steady down opens the alert it kept",
         flap,
         {{0, 0}, {1, 30}, {0, 60}, {1, 90}, {0, 120}, {0, 200}, {0, 219}, {0, 220}},
         "oRof...s",
         "down",
         true},
        {"steady down while held opens nothing",
         flap,
         {{1, 0}, {0, 10}, {1, 20}, {0, 30}, {0, 130, true}},
         ".oRfs",
         "down",
         false},
        {"changes spread wider than the window never flap",
         flap,
         {{0, 0}, {1, 60}, {0, 120}, {1, 180}, {0, 240}, {1, 300}},
         "oRoRoR",
         "",
         false},
        {"a threshold of 0 never flaps",
         AlertPolicy{1, 1, 0, true, 0, 100},
         {{0, 0}, {1, 1}, {0, 2}, {1, 3}, {0, 4}},
         "oRoRo",
         "",
         true},
        {"pending is no change", flap, {{0, 0}, {2, 10}, {0, 20}, {2, 30}, {1, 40}}, "o...R", "", false},
    };
    for (const FlapCase &c : cases) {
        MonitorAlertState state;
        state.subject.monitor_id = "m";
        Notification last;
        EXPECT_EQ(run_held(c.policy, c.results, state, last), c.notices) << c.name;
        EXPECT_EQ(state.open, c.open_after) << c.name;
        // Empty for the cases that make neither a flapping nor a steady notice.
        if (*c.last_state != '\0') {
            EXPECT_EQ(last.state, c.last_state) << c.name;
        }
    }
}

TEST(AlertPolicy, FlappingNoticesHaveEventIdsOfTheirOwn) {
    // Two changes are enough here. Those at 10 and 20 flap, and the down at 200 is steady. The
    // change at 210 stands alone in its window and resolves normally; with 220 it makes the second
    // flapping, which 400 ends. The last number in these ids therefore counts the flapping spells,
    // and a steady notice shares its spell's number.
    const AlertPolicy flap{1, 1, 0, true, 2, 100};
    MonitorAlertState state;
    state.subject.monitor_id = "m";
    std::vector<std::string> ids;
    for (const HeldResult &r :
         std::vector<HeldResult>{{0, 0}, {1, 10}, {0, 20}, {0, 200}, {1, 210}, {0, 220}, {0, 400}}) {
        if (auto n = observe_result(state, flap, r.status, 1.0, r.time)) ids.push_back(n->event_id);
    }
    // The steady downs open alerts 2 and 3; the up between them resolves the first.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"m.1.opened.0", "m.1.resolved.0", "m.1.flapping.1", "m.2.steady.1",
                                        "m.2.resolved.0", "m.2.flapping.2", "m.3.steady.2"}));
}

// The certificate seen at each check, against a warning at 10 days.
struct CertCheck {
    // Expiry in Unix seconds; 0 means the check saw no certificate, which neither opens a warning
    // nor ends one.
    int64_t not_after;
    int64_t time;
};

TEST(CertificateWarning, OpensOnceRemindsAndEndsOnlyForARenewalBeyondTheWarning) {
    constexpr int64_t DAY = 86400, WARN = 10 * DAY;
    // A fixed start keeps the cases independent of the clock.
    const int64_t t0 = 1'800'000'000;
    struct CertCase {
        const char *name;
        // 0 makes no reminders.
        int64_t remind_every_sec;
        std::vector<CertCheck> checks;
        // 'e' opened, 'm' reminder, 'n' resolved, '.' nothing.
        std::string notices;
    };
    // What counts is the time left at each check, expiry minus check time. A certificate good for
    // 12 days opens when checked on day 2, with exactly 10 left. Renewed on day 1 to expire on day
    // 40 it has 39 left, which ends the warning; by day 31 it has 9 left and a new one opens.
    // Renewals that leave 3 and then 7 days stay within the same warning.
    const CertCase cases[] = {
        {"beyond the warning: nothing", 0, {{t0 + 30 * DAY, t0}, {t0 + 30 * DAY, t0 + DAY}}, ".."},
        {"crossing opens once",
         0,
         {{t0 + 12 * DAY, t0}, {t0 + 12 * DAY, t0 + 2 * DAY}, {t0 + 12 * DAY, t0 + 3 * DAY}},
         ".e."},
        {"the boundary itself is inside", 0, {{t0 + WARN, t0}}, "e"},
        {"renewals inside the warning stay quiet",
         0,
         {{t0 + 3 * DAY, t0}, {t0 + 4 * DAY, t0 + DAY}, {t0 + 9 * DAY, t0 + 2 * DAY}},
         "e.."},
        {"a renewal beyond ends it, the next crossing opens anew",
         0,
         {{t0 + 3 * DAY, t0}, {t0 + 40 * DAY, t0 + DAY}, {t0 + 40 * DAY, t0 + 31 * DAY}},
         "ene"},
        {"reminds by remind_every while open",
         DAY,
         {{t0 + 5 * DAY, t0},
          {t0 + 5 * DAY, t0 + DAY / 2},
          {t0 + 5 * DAY, t0 + DAY},
          {t0 + 5 * DAY, t0 + 2 * DAY}},
         "e.mm"},
        {"no certificate seen changes nothing", 0, {{0, t0}, {t0 + DAY, t0 + 1}, {0, t0 + 2}}, ".e."},
    };
    for (const CertCase &c : cases) {
        MonitorAlertState state;
        state.subject.monitor_id = "m1";
        AlertPolicy policy;
        policy.remind_every_sec = c.remind_every_sec;
        std::string made;
        for (const CertCheck &check : c.checks) {
            const std::optional<Notification> n =
                observe_certificate(state, policy, check.not_after, WARN, check.time);
            made += n ? letter(n->kind) : '.';
        }
        EXPECT_EQ(made, c.notices) << c.name;
    }
}

TEST(CertificateWarning, IsNumberedApartFromTheDownAlert) {
    MonitorAlertState state;
    state.subject.monitor_id = "m1";
    state.alert_number = 4;  // four outages so far
    const int64_t t0 = 1'800'000'000;
    // Expiry is 100 s short of three days away, yet days_left() gives 3 below, so a part day is
    // not dropped. An expiry already past gives a negative count.
    const std::optional<Notification> opened =
        observe_certificate(state, AlertPolicy{}, t0 + 3 * 86400 - 100, 14 * 86400, t0);
    ASSERT_TRUE(opened);
    // The certificate warning has a count of its own, starting at 1, and leaves the four outages
    // in state.alert_number untouched. The word "certificate" in the id keeps it from matching the
    // id of the monitor's first down alert.
    EXPECT_EQ(opened->alert_number, 1);
    EXPECT_EQ(notice_alert_id(*opened), "m1.certificate.1");
    EXPECT_EQ(opened->event_id, "m1.certificate.1.certificate_expiring.0");
    EXPECT_EQ(days_left(opened->cert_not_after, t0), 3);
    EXPECT_EQ(state.alert_number, 4);
    EXPECT_EQ(days_left(t0 - 3 * 86400, t0), -3);
}

}  // namespace
}  // namespace uptimectl
