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
#include <vector>

namespace uptimectl {

struct AlertPolicy {
    int64_t failures_before_alert = 2;
    int64_t successes_before_resolve = 1;
    int64_t remind_every_sec = 0;  // 0: no reminders
    bool send_resolved = true;
    // A monitor whose status changes flap_threshold times or more within
    // flap_window is flapping: one notice says so, and its alert neither
    // opens nor resolves until it has kept one status for a whole window.
    int64_t flap_threshold = 5;  // 0: never flapping
    int64_t flap_window_sec = 600;
};

// The monitor an alert is about, as the notifications show it.
struct AlertSubject {
    std::string monitor_id;
    std::string name;
    std::string type_name;
    std::string target;
};

// A monitor's certificate warning, apart from its down alert: open while
// the leaf certificate its checks see expires within its cert_expiry_warn.
struct CertificateAlert {
    bool open = false;
    int64_t number = 0;     // counts the warnings this monitor has opened, the open one included
    int64_t not_after = 0;  // Unix seconds: the expiry of the certificate seen last; 0 none yet
    int64_t opened_at = 0;
    int64_t last_sent = 0;  // Unix seconds of the opening or the latest reminder
    int64_t reminders = 0;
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
    int64_t last_sent = 0;       // Unix seconds of the opening or the latest reminder
    int64_t reminders = 0;       // reminders of the open alert so far
    int64_t judged_until = 0;    // Unix seconds of the newest result observe_result has taken
    int32_t status = -1;         // of the newest judged result: 0 down, 1 up, -1 none yet
    std::vector<int64_t> flips;  // Unix seconds of the status changes within the flap window
    bool flapping = false;
    int64_t flap_episodes = 0;  // counts the times it began to flap, the current one included
    bool quiet = false;         // in a maintenance window at its newest judgement
    // Results taken in maintenance windows, per day (Unix seconds / 86400),
    // oldest first, the last 90 days: what the uptime leaves out.
    struct QuietDay {
        int64_t day = 0;
        int64_t up = 0;
        int64_t total = 0;
    };
    std::vector<QuietDay> quiet_days;
    CertificateAlert certificate;
    // Why the latest result taken is what it is (name and text of the
    // engine's reason), as its notices say it, also after a restart.
    std::string result_reason;
    std::string result_reason_text;
};

// Counts a result of Unix second `now` (status 0 down, 1 up; others are
// not counted) as taken in maintenance, dropping days older than 90.
void count_quiet_result(MonitorAlertState &state, int32_t status, int64_t now);

// True while the monitor counts as down for the monitors that depend on it:
// its alert is open or its newest result was down.
bool holds_dependents(const MonitorAlertState &state) noexcept;

// flapping: the monitor began to flap; steady: it has kept one status for a
// whole flap window since, and its alert is open exactly when that status
// is down and nothing holds it back. The certificate_ kinds are the
// opening, reminder and end of a certificate warning.
enum class NoticeKind {
    opened,
    reminder,
    resolved,
    flapping,
    steady,
    certificate_expiring,
    certificate_reminder,
    certificate_resolved
};

// True for the notices of a certificate warning.
bool is_certificate_notice(NoticeKind kind) noexcept;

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
    std::string state;               // flapping and steady: "up" or "down", the newest result's
    bool alert_open = false;         // steady: the alert is open after it
    bool closes_alert = false;       // steady: it ended the alert that was open
    // A grouped notice: the opened (or resolved) notices that came within
    // the group wait after `follows`, sent as one; empty for a single one.
    std::vector<Notification> members;
    std::string follows;         // grouped: the event id of the notice that went at once
    int64_t cert_not_after = 0;  // certificate notices: the expiry of the certificate seen last
    uint64_t serial = 0;         // the queue's own, to find it again after a send; not stored
};

// "MONITOR_ID.ALERT_NUMBER": one alert of one monitor.
std::string alert_id_of(const std::string &monitor_id, int64_t alert_number);
// The alert a notice belongs to: alert_id_of, or for a certificate warning
// "MONITOR_ID.certificate.NUMBER".
std::string notice_alert_id(const Notification &n);

// Whole days from `now` to `not_after`, rounded to the nearest (negative
// once expired): what the certificate notices say is left.
int64_t days_left(int64_t not_after, int64_t now) noexcept;

// Feeds the expiry of the certificate a check saw (Unix seconds; 0 for
// none, which changes nothing) at Unix second `now`. The warning opens
// when the certificate expires within warn_sec, reminds by
// policy.remind_every_sec while it stays so, and ends when a certificate
// that expires later than warn_sec from now is seen. A renewal that still
// expires within warn_sec keeps the warning open and makes no notice, so a
// short-lived certificate renewed often opens one warning, not one each
// time.
std::optional<Notification> observe_certificate(MonitorAlertState &state, const AlertPolicy &policy,
                                                int64_t not_after, int64_t warn_sec, int64_t now);
// The opening notice of the open certificate warning, as it stands now.
Notification current_certificate_opened(const MonitorAlertState &state, int64_t now);
// Ends the open certificate warning of a monitor that is gone.
Notification end_certificate_deleted(MonitorAlertState &state, int64_t now, std::string reason = "deleted");

// True when a result of Unix second `time` is older than the newest one
// `state` has judged: a back-filled result, which belongs to the history
// but must not open, remind or resolve an alert after the fact.
bool is_backfill(const MonitorAlertState &state, int64_t time) noexcept;

// Feeds one result (status 0 down, 1 up, anything else neither) at Unix
// second `now` into `state`. Returns the notification it makes, if any:
// opened when the down results reach the threshold, resolved when the up
// results of an open alert do, reminder when the open alert was last sent
// remind_every or longer ago. A resolved notice is made whether or not the
// policy sends it; the caller decides where it goes. `held`: a monitor this
// one depends on is down, so the alert does not open (the counters still
// count, and an open alert still reminds and resolves). While the monitor
// flaps, only the flapping and steady notices are made. `quiet`: the
// monitor is in a maintenance window, so the result only counts: no notice
// is made and no status change counts toward flapping.
std::optional<Notification> observe_result(MonitorAlertState &state, const AlertPolicy &policy,
                                           int32_t status, double latency_ms, int64_t now, bool held = false,
                                           bool quiet = false);

// The state as it is judged when a maintenance window ends: the alert of a
// monitor still down past its threshold opens (unless `held`), the open
// alert of one up again past its threshold resolves.
std::optional<Notification> judge_after_quiet(MonitorAlertState &state, const AlertPolicy &policy,
                                              int64_t now, bool held);

// Opens the alert of a monitor whose down results reached the threshold
// while something held it back, now that nothing does; nothing when it is
// up, flapping, open already or short of the threshold.
std::optional<Notification> open_if_due(MonitorAlertState &state, const AlertPolicy &policy, int64_t now);

// The opening notice of the alert open in `state`, with its counters as
// they are now: what a re-post of a still open alert says.
Notification current_opened(const MonitorAlertState &state, int64_t now);

// Closes the open alert of a monitor that is gone, with `reason`.
Notification resolve_deleted(MonitorAlertState &state, int64_t now, std::string reason = "deleted");

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_ALERT_POLICY_H
