// The alert state machine.
#include "alerts/alert_policy.h"

#include <fmt/format.h>

#include <algorithm>

namespace uptimectl {
namespace {

Notification notice(const MonitorAlertState &s, NoticeKind kind, int64_t sequence, int64_t now) {
    Notification n;
    n.kind = kind;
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

}  // namespace

std::string_view notice_kind_name(NoticeKind kind) noexcept {
    switch (kind) {
        case NoticeKind::opened:
            return "opened";
        case NoticeKind::reminder:
            return "reminder";
        case NoticeKind::resolved:
            return "resolved";
    }
    return "opened";
}

std::optional<NoticeKind> notice_kind_of(std::string_view name) noexcept {
    for (NoticeKind k : {NoticeKind::opened, NoticeKind::reminder, NoticeKind::resolved})
        if (notice_kind_name(k) == name) return k;
    return std::nullopt;
}

std::string alert_id_of(const std::string &monitor_id, int64_t alert_number) {
    return fmt::format("{}.{}", monitor_id, alert_number);
}

bool is_backfill(const MonitorAlertState &s, int64_t time) noexcept {
    return time < s.judged_until;
}

std::optional<Notification> observe_result(MonitorAlertState &s, const AlertPolicy &policy, int32_t status,
                                           double latency_ms, int64_t now) {
    s.judged_until = std::max(s.judged_until, now);
    if (status == 0) {
        if (s.failures == 0) s.since = now;
        ++s.failures;
        s.successes = 0;
        s.latency_ms = latency_ms;
        if (!s.open && s.failures >= std::max<int64_t>(policy.failures_before_alert, 1)) {
            s.open = true;
            ++s.alert_number;
            s.opened_at = now;
            s.last_sent = now;
            s.reminders = 0;
            return notice(s, NoticeKind::opened, 0, now);
        }
    } else if (status == 1) {
        ++s.successes;
        s.latency_ms = latency_ms;
        if (s.open && s.successes >= std::max<int64_t>(policy.successes_before_resolve, 1)) {
            s.open = false;
            Notification n = notice(s, NoticeKind::resolved, 0, now);
            n.reason = "recovered";
            s.failures = 0;
            return n;
        }
        if (!s.open) s.failures = 0;
    }
    if (s.open && policy.remind_every_sec > 0 && now - s.last_sent >= policy.remind_every_sec) {
        s.last_sent = now;
        ++s.reminders;
        return notice(s, NoticeKind::reminder, s.reminders, now);
    }
    return std::nullopt;
}

Notification current_opened(const MonitorAlertState &s, int64_t now) {
    return notice(s, NoticeKind::opened, 0, now);
}

Notification resolve_deleted(MonitorAlertState &s, int64_t now, std::string reason) {
    s.open = false;
    Notification n = notice(s, NoticeKind::resolved, 0, now);
    n.reason = std::move(reason);
    return n;
}

}  // namespace uptimectl
