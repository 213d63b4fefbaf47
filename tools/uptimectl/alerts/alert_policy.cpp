// The alert state machine.
#include "alerts/alert_policy.h"

#include <fmt/format.h>

#include <algorithm>

namespace uptimectl {
namespace {

// Copies the state as it stands, so callers change the number and counters that the notice should
// show before the call, and reset the others after it. Fields that belong to one kind, such as
// `reason`, `state` and `alert_open`, are left to the caller.
Notification notice(const MonitorAlertState &s, NoticeKind kind, int64_t sequence, int64_t now) {
    Notification n;
    n.kind = kind;
    // For example "web.3.reminder.2". Kinds that come once per alert pass sequence 0; reminders
    // and flap notices pass their running count, so repeats within one alert get different ids.
    n.event_id = fmt::format("{}.{}.{}", alert_id_of(s.subject.monitor_id, s.alert_number),
                             notice_kind_name(kind), sequence);
    n.subject = s.subject;
    n.alert_number = s.alert_number;
    n.since = s.since;
    n.failures = s.failures;
    n.latency_ms = s.latency_ms;
    n.time = now;
    n.result_reason = s.result_reason;
    n.result_reason_text = s.result_reason_text;
    return n;
}

// The counterpart of notice for the certificate warning: `since` is the opening of the warning,
// and the result counters and reasons keep their defaults.
Notification certificate_notice(const MonitorAlertState &s, NoticeKind kind, int64_t sequence, int64_t now) {
    const CertificateAlert &c = s.certificate;
    Notification n;
    n.kind = kind;
    n.subject = s.subject;
    n.alert_number = c.number;
    n.since = c.opened_at;
    n.time = now;
    n.cert_not_after = c.not_after;
    // Built last, because notice_alert_id reads the kind, subject and number set above.
    n.event_id = fmt::format("{}.{}.{}", notice_alert_id(n), notice_kind_name(kind), sequence);
    return n;
}

}  // namespace

bool is_certificate_notice(NoticeKind kind) noexcept {
    return kind == NoticeKind::certificate_expiring || kind == NoticeKind::certificate_reminder ||
           kind == NoticeKind::certificate_resolved;
}

// The names are part of the event ids and are what notice_kind_of reads back, so renaming one
// changes the ids receivers compare.
std::string_view notice_kind_name(NoticeKind kind) noexcept {
    switch (kind) {
        case NoticeKind::opened:
            return "opened";
        case NoticeKind::reminder:
            return "reminder";
        case NoticeKind::resolved:
            return "resolved";
        case NoticeKind::flapping:
            return "flapping";
        case NoticeKind::steady:
            return "steady";
        case NoticeKind::certificate_expiring:
            return "certificate_expiring";
        case NoticeKind::certificate_reminder:
            return "certificate_reminder";
        case NoticeKind::certificate_resolved:
            return "certificate_resolved";
    }
    return "opened";
}

std::optional<NoticeKind> notice_kind_of(std::string_view name) noexcept {
    // Searches by way of notice_kind_name, so the spelling lives in one place. A new kind must
    // join this list too, or its name is not found.
    for (NoticeKind k : {NoticeKind::opened, NoticeKind::reminder, NoticeKind::resolved, NoticeKind::flapping,
                         NoticeKind::steady, NoticeKind::certificate_expiring,
                         NoticeKind::certificate_reminder, NoticeKind::certificate_resolved})
        if (notice_kind_name(k) == name) return k;
    return std::nullopt;
}

std::string alert_id_of(const std::string &monitor_id, int64_t alert_number) {
    return fmt::format("{}.{}", monitor_id, alert_number);
}

std::string notice_alert_id(const Notification &n) {
    if (is_certificate_notice(n.kind))
        return fmt::format("{}.certificate.{}", n.subject.monitor_id, n.alert_number);
    return alert_id_of(n.subject.monitor_id, n.alert_number);
}

int64_t days_left(int64_t not_after, int64_t now) noexcept {
    const int64_t left = not_after - now;
    // Rounded half away from zero, as the engine's reason text rounds.
    return left >= 0 ? (left + 43200) / 86400 : -((-left + 43200) / 86400);
}

std::optional<Notification> observe_certificate(MonitorAlertState &s, const AlertPolicy &policy,
                                                int64_t not_after, int64_t warn_sec, int64_t now) {
    if (not_after == 0) return std::nullopt;
    CertificateAlert &c = s.certificate;
    // Stored before the decisions, so the notice made below, or a later one, shows the newest
    // expiry even when this check makes none.
    c.not_after = not_after;
    // The limit itself counts as inside, and so does an expired certificate, whose difference is
    // negative.
    const bool inside = not_after - now <= warn_sec;
    if (!c.open) {
        if (!inside) return std::nullopt;
        c.open = true;
        ++c.number;
        c.opened_at = now;
        c.last_sent = now;
        c.reminders = 0;
        return certificate_notice(s, NoticeKind::certificate_expiring, 0, now);
    }
    if (!inside) {
        c.open = false;
        Notification n = certificate_notice(s, NoticeKind::certificate_resolved, 0, now);
        n.reason = "renewed";
        return n;
    }
    // The next interval runs from this reminder, not from when it was due, so a long gap between
    // checks yields one reminder and no burst.
    if (policy.remind_every_sec > 0 && now - c.last_sent >= policy.remind_every_sec) {
        c.last_sent = now;
        ++c.reminders;
        return certificate_notice(s, NoticeKind::certificate_reminder, c.reminders, now);
    }
    return std::nullopt;
}

Notification current_certificate_opened(const MonitorAlertState &s, int64_t now) {
    // Sequence 0 and an unchanged warning number give the same event id as the first opening.
    return certificate_notice(s, NoticeKind::certificate_expiring, 0, now);
}

Notification end_certificate_deleted(MonitorAlertState &s, int64_t now, std::string reason) {
    // Does not test whether a warning is open; the caller must know that one is.
    s.certificate.open = false;
    Notification n = certificate_notice(s, NoticeKind::certificate_resolved, 0, now);
    n.reason = std::move(reason);
    return n;
}

bool is_backfill(const MonitorAlertState &s, int64_t time) noexcept {
    // Strictly older: a second result of the same second is still judged.
    return time < s.judged_until;
}

bool holds_dependents(const MonitorAlertState &s) noexcept {
    // The status part takes effect from the first down result, before the threshold is reached;
    // the open part lasts until the alert resolves, even after a first up result.
    return s.open || s.status == 0;
}

std::optional<Notification> open_if_due(MonitorAlertState &s, const AlertPolicy &policy, int64_t now) {
    // A threshold of 0 or less acts as 1. The status test matters because `failures` can outlast
    // an up result.
    if (s.open || s.flapping || s.status != 0 ||
        s.failures < std::max<int64_t>(policy.failures_before_alert, 1))
        return std::nullopt;
    s.open = true;
    ++s.alert_number;
    s.opened_at = now;
    s.last_sent = now;
    s.reminders = 0;
    return notice(s, NoticeKind::opened, 0, now);
}

// The steps depend on their order: counters first, then the maintenance exit, the start and end of
// flapping, opening or resolving, and last the reminder. At most one notice comes out, so an
// earlier step wins.
std::optional<Notification> observe_result(MonitorAlertState &s, const AlertPolicy &policy, int32_t status,
                                           double latency_ms, int64_t now, bool held, bool quiet) {
    // The maximum keeps a late result from moving the mark back.
    s.judged_until = std::max(s.judged_until, now);
    s.quiet = quiet;
    if (status == 0 || status == 1) {
        // The first result has nothing to differ from and is no flip. A result that is neither up
        // nor down leaves status and counters alone, but still lets flips expire and reminders
        // fall due.
        if (s.status != -1 && s.status != status && !quiet) s.flips.push_back(now);
        s.status = status;
    }
    // With a window of 600 and `now` 1000, a flip at 400 is dropped and one at 401 stays.
    std::erase_if(s.flips, [&](int64_t t) { return t <= now - policy.flap_window_sec; });
    // Also frees a monitor caught flapping when the threshold was turned off: with no flips left,
    // its next judged result makes it steady.
    if (policy.flap_threshold <= 0) s.flips.clear();
    if (status == 0) {
        // An up result does not clear `failures` while the alert is open, so a brief recovery
        // short of the resolve threshold neither moves `since` nor restarts the count.
        if (s.failures == 0) s.since = now;
        ++s.failures;
        s.successes = 0;
        s.latency_ms = latency_ms;
    } else if (status == 1) {
        ++s.successes;
        s.latency_ms = latency_ms;
    }
    if (quiet) {
        // With an alert open the count is kept, since judge_after_quiet may still resolve it and
        // its notice shows the count.
        if (status == 1 && !s.open) s.failures = 0;
        return std::nullopt;
    }
    const bool flapping_was = s.flapping;
    if (!s.flapping && policy.flap_threshold > 0 &&
        static_cast<int64_t>(s.flips.size()) >= policy.flap_threshold) {
        s.flapping = true;
        ++s.flap_episodes;
        Notification n = notice(s, NoticeKind::flapping, s.flap_episodes, now);
        n.state = s.status == 0 ? "down" : "up";
        n.alert_open = s.open;
        return n;
    }
    // Starting takes flap_threshold flips, stopping takes none left in the window, so a monitor
    // near the threshold does not switch back and forth.
    if (s.flapping && s.flips.empty()) {
        // Steady for a whole window: the alert follows the status it kept.
        s.flapping = false;
        const bool was_open = s.open;
        if (s.status == 1 && s.open) {
            s.open = false;
            s.failures = 0;
        } else if (s.status == 1) {
            s.failures = 0;
        } else if (!held) {
            // The returned opening notice is dropped on purpose: the steady notice replaces it and
            // tells of the open alert through `alert_open`. The flapping flag must already be
            // cleared, or open_if_due would refuse.
            open_if_due(s, policy, now);
        }
        Notification n = notice(s, NoticeKind::steady, s.flap_episodes, now);
        n.state = s.status == 0 ? "down" : "up";
        n.alert_open = s.open;
        n.closes_alert = was_open && !s.open;
        return n;
    }
    // Both blocks above return, so this is reached only while the flapping goes on: counters are
    // kept up, and no opening, resolve or reminder is made.
    if (flapping_was) {
        if (status == 1 && !s.open) s.failures = 0;
        return std::nullopt;
    }
    if (status == 0) {
        if (!held)
            if (std::optional<Notification> n = open_if_due(s, policy, now)) return n;
    } else if (status == 1) {
        if (s.open && s.successes >= std::max<int64_t>(policy.successes_before_resolve, 1)) {
            s.open = false;
            Notification n = notice(s, NoticeKind::resolved, 0, now);
            n.reason = "recovered";
            // Reset only after the notice was built, so the notice still shows how many checks
            // failed.
            s.failures = 0;
            return n;
        }
        if (!s.open) s.failures = 0;
    }
    // Reached also by a held down result and by an up result short of the resolve threshold, so an
    // open alert keeps reminding in both cases.
    if (s.open && policy.remind_every_sec > 0 && now - s.last_sent >= policy.remind_every_sec) {
        s.last_sent = now;
        ++s.reminders;
        return notice(s, NoticeKind::reminder, s.reminders, now);
    }
    return std::nullopt;
}

void count_quiet_result(MonitorAlertState &s, int32_t status, int64_t now) {
    if (status != 0 && status != 1) return;
    const int64_t day = now / 86400;
    // After this the last entry is of this day or a later one, so the search below always finds an
    // entry.
    if (s.quiet_days.empty() || s.quiet_days.back().day < day) s.quiet_days.push_back({day, 0, 0});
    // A result of an earlier day (recorded late) counts on its own day.
    auto it = std::find_if(s.quiet_days.begin(), s.quiet_days.end(),
                           [&](const MonitorAlertState::QuietDay &d) { return d.day >= day; });
    // Inserting before the first later day keeps the list sorted, which the search and the
    // trimming rely on.
    if (it->day != day) it = s.quiet_days.insert(it, {day, 0, 0});
    ++it->total;
    if (status == 1) ++it->up;
    // Counted from the newest day in the list: with 20000 last, 19910 goes and 19911 stays, 90
    // days in all. A result older than that is added and dropped in the same call.
    std::erase_if(s.quiet_days, [&](const MonitorAlertState::QuietDay &d) {
        return d.day <= s.quiet_days.back().day - 90;
    });
}

std::optional<Notification> judge_after_quiet(MonitorAlertState &s, const AlertPolicy &policy, int64_t now,
                                              bool held) {
    s.quiet = false;
    // A flapping monitor is left to observe_result, which ends the episode with a steady notice.
    if (s.flapping) return std::nullopt;
    if (s.open && s.status == 1 && s.successes >= std::max<int64_t>(policy.successes_before_resolve, 1)) {
        s.open = false;
        Notification n = notice(s, NoticeKind::resolved, 0, now);
        n.reason = "recovered";
        s.failures = 0;
        return n;
    }
    // Comes after the resolve, because a hold only stops an alert from opening.
    if (held) return std::nullopt;
    return open_if_due(s, policy, now);
}

Notification current_opened(const MonitorAlertState &s, int64_t now) {
    // Sequence 0 repeats the event id of the original opening, so a receiver can recognize the
    // re-post.
    return notice(s, NoticeKind::opened, 0, now);
}

Notification resolve_deleted(MonitorAlertState &s, int64_t now, std::string reason) {
    // Assumes an alert is open and does not check; the counters stay as they are for the notice.
    s.open = false;
    Notification n = notice(s, NoticeKind::resolved, 0, now);
    n.reason = std::move(reason);
    return n;
}

}  // namespace uptimectl
