// The alert policy around the raw results: how many down results in a row
// open an alert, how many up results close it, when an open alert is sent
// again, and the notifications those steps make. Pure state: nothing here
// delivers, stores or reads a clock.
#ifndef UPTIMECTL_ALERTS_ALERT_POLICY_H
#define UPTIMECTL_ALERTS_ALERT_POLICY_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uptimectl {

struct AlertPolicy {
    int64_t failures_before_alert = 2;
    int64_t successes_before_resolve = 1;
    int64_t remind_every_sec = 0;  // 0: no reminders
    bool send_resolved = true;
};

// The monitor an alert is about, as the notifications show it.
struct AlertSubject {
    std::string monitor_id;
    std::string name;
    std::string type_name;
    std::string target;
};

// One monitor's counters and its alert, if one is open.
struct MonitorAlertState {
    AlertSubject subject;
    int64_t failures = 0;   // down results in a row
    int64_t successes = 0;  // up results in a row
    int64_t since = 0;      // Unix seconds of the first down result of the current run of them
    double latency_ms = 0.0;
    bool open = false;
    int64_t alert_number = 0;  // counts the alerts this monitor has opened, the open one included
    int64_t opened_at = 0;
    int64_t last_sent = 0;     // Unix seconds of the opening or the latest reminder
    int64_t reminders = 0;     // reminders of the open alert so far
    int64_t judged_until = 0;  // Unix seconds of the newest result observe_result has taken
    // Why the latest result taken is what it is (name and text of the
    // engine's reason), as its notices say it; not kept in the state file.
    std::string result_reason;
    std::string result_reason_text;
};

enum class NoticeKind { opened, reminder, resolved };

std::string_view notice_kind_name(NoticeKind kind) noexcept;
std::optional<NoticeKind> notice_kind_of(std::string_view name) noexcept;

// One notification of one alert. event_id is the same on every delivery
// attempt and after a restart, so a receiver can drop a repeat.
struct Notification {
    std::string event_id;
    NoticeKind kind = NoticeKind::opened;
    AlertSubject subject;
    int64_t alert_number = 0;
    int64_t since = 0;
    int64_t failures = 0;
    double latency_ms = 0.0;
    int64_t time = 0;                // Unix seconds of the result that made it
    std::string reason;              // resolved: "recovered" or "deleted"
    std::string result_reason;       // why the latest result is what it is: "http_status", ...
    std::string result_reason_text;  // "HTTP 503"
    uint64_t serial = 0;             // the queue's own, to find it again after a send; not stored
};

// "MONITOR_ID.ALERT_NUMBER": one alert of one monitor.
std::string alert_id_of(const std::string &monitor_id, int64_t alert_number);

// True when a result of Unix second `time` is older than the newest one
// `state` has judged: a back-filled result, which belongs to the history
// but must not open, remind or resolve an alert after the fact.
bool is_backfill(const MonitorAlertState &state, int64_t time) noexcept;

// Feeds one result (status 0 down, 1 up, anything else neither) at Unix
// second `now` into `state`. Returns the notification it makes, if any:
// opened when the down results reach the threshold, resolved when the up
// results of an open alert do, reminder when the open alert was last sent
// remind_every or longer ago. A resolved notice is made whether or not the
// policy sends it; the caller decides where it goes.
std::optional<Notification> observe_result(MonitorAlertState &state, const AlertPolicy &policy,
                                           int32_t status, double latency_ms, int64_t now);

// The opening notice of the alert open in `state`, with its counters as
// they are now: what a re-post of a still open alert says.
Notification current_opened(const MonitorAlertState &state, int64_t now);

// Closes the open alert of a monitor that is gone, with `reason`.
Notification resolve_deleted(MonitorAlertState &state, int64_t now, std::string reason = "deleted");

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_ALERT_POLICY_H
