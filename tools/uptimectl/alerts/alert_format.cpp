// Rendering notifications with yyjson's writer.
#include "alerts/alert_format.h"

#include <fmt/format.h>
#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>

#include "base/json_doc.h"
#include "failure.h"

namespace uptimectl {

using ue::json_add_text;

namespace {

// The last step of the three body builders below. It only borrows `doc`; the builder's smart
// pointer still frees it.
std::string written(yyjson_mut_doc *doc) {
    std::optional<std::string> text = ue::json_text(doc, YYJSON_WRITE_NOFLAG);
    // Having no text becomes an exception, so a builder hands back a complete JSON document or
    // throws, and a caller need not test for an empty body.
    if (!text) throw std::bad_alloc();
    return std::move(*text);
}

// "3m", "1h5m": how long an outage lasted, for people.
std::string span_text(int64_t seconds) {
    // `since` and `time` are stamps of results, so their difference can be negative when the
    // clocks behind them disagree; that reads "0s".
    if (seconds < 0) seconds = 0;
    if (seconds < 60) return fmt::format("{}s", seconds);
    // A zero remainder is left out: 180 gives "3m", 200 gives "3m20s".
    if (seconds < 3600)
        return fmt::format("{}m{}", seconds / 60, seconds % 60 ? fmt::format("{}s", seconds % 60) : "");
    // From an hour up, the two largest units are kept and the rest is cut, not rounded: 3900 gives
    // "1h5m", 7230 gives "2h" and 90061 gives "1d1h".
    if (seconds < 86400)
        return fmt::format("{}h{}", seconds / 3600,
                           seconds % 3600 / 60 ? fmt::format("{}m", seconds % 3600 / 60) : "");
    return fmt::format("{}d{}", seconds / 86400,
                       seconds % 86400 / 3600 ? fmt::format("{}h", seconds % 86400 / 3600) : "");
}

// Milliseconds to the microsecond: the probes measure no finer, and a
// receiver should not show binary noise such as 12.345000000000001.
double rounded_ms(double ms) {
    // JSON has no NaN or infinity, and yyjson refuses to write them unless a flag permits it, so
    // one such latency would cost the whole body; it becomes 0.0 instead. Otherwise 0.12345 goes
    // to 123.45, then 123, then 0.123.
    return std::isfinite(ms) ? std::round(ms * 1000.0) / 1000.0 : 0.0;
}

}  // namespace

std::string rfc3339_utc(int64_t unix_seconds) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm parts{};
    // gmtime_r fails when the year does not fit its field. The epoch stands in, so callers still
    // get a string of the usual shape.
    if (gmtime_r(&t, &parts) == nullptr) return "1970-01-01T00:00:00Z";
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified,
    // so the buffer is read only when `n` is positive. The usual form takes 20 characters and a
    // terminator.
    return n == 0 ? "1970-01-01T00:00:00Z" : std::string(text, n);
}

namespace {

// "in 9 days", "today", "3 days ago": a certificate's days left, for people.
std::string days_text(int64_t days) {
    // days_left rounds to the nearest day, so 0 covers just under half a day on both sides of the
    // expiry: a certificate that expired five hours ago also reads "today".
    if (days == 0) return "today";
    // The sign picks the wording and the count is printed without it: 1 gives "in 1 day", -3 gives
    // "3 days ago".
    const int64_t count = days < 0 ? -days : days;
    const std::string span = fmt::format("{} day{}", count, count == 1 ? "" : "s");
    return days > 0 ? "in " + span : span + " ago";
}

// "2026-01-02": the day a certificate expires.
std::string date_of(int64_t unix_seconds) {
    // The date is the first ten characters while the year has four digits, which the epoch
    // fallback of rfc3339_utc keeps too.
    return rfc3339_utc(unix_seconds).substr(0, 10);
}

// The event object of one notice about one monitor, into `root`.
void put_event(yyjson_mut_doc *d, yyjson_mut_val *root, const Notification &n) {
    json_add_text(d, root, "event_id", n.event_id);
    json_add_text(d, root, "kind", std::string(notice_kind_name(n.kind)));
    // Taken from the notice and not from the bare number, since a monitor's down alerts and
    // certificate warnings are counted apart and may carry the same number.
    json_add_text(d, root, "alert_id", notice_alert_id(n));
    yyjson_mut_val *monitor = yyjson_mut_obj(d);
    json_add_text(d, monitor, "id", n.subject.monitor_id);
    json_add_text(d, monitor, "name", n.subject.name);
    json_add_text(d, monitor, "type", n.subject.type_name);
    json_add_text(d, monitor, "target", n.subject.target);
    yyjson_mut_obj_add_val(d, root, "monitor", monitor);
    json_add_text(d, root, "since", rfc3339_utc(n.since));
    json_add_text(d, root, "time", rfc3339_utc(n.time));
    if (is_certificate_notice(n.kind)) {
        // A warning about the certificate, not about results: no counters.
        json_add_text(d, root, "certificate_expires_at", rfc3339_utc(n.cert_not_after));
        // Counted from the notice's own time, not from the moment of rendering, so a notice
        // rendered again for a later attempt says the same number.
        yyjson_mut_obj_add_int(d, root, "days_left", days_left(n.cert_not_after, n.time));
        if (n.kind == NoticeKind::certificate_resolved) json_add_text(d, root, "reason", n.reason);
        return;
    }
    yyjson_mut_obj_add_int(d, root, "failures", n.failures);
    // Unlike the texts, the latency stays a JSON number here, which is why it must be finite
    // before it is added.
    yyjson_mut_obj_add_real(d, root, "latency_ms", rounded_ms(n.latency_ms));
    if (n.kind == NoticeKind::resolved) json_add_text(d, root, "reason", n.reason);
    // Name and text go together: the name alone decides, and a notice without one leaves out both
    // keys instead of sending empty strings.
    if (!n.result_reason.empty()) {
        json_add_text(d, root, "result_reason", n.result_reason);
        json_add_text(d, root, "result_reason_text", n.result_reason_text);
    }
    // observe_result fills these two for flapping and steady notices; on other kinds they hold
    // their defaults and would mislead a receiver.
    if (n.kind == NoticeKind::flapping || n.kind == NoticeKind::steady) {
        json_add_text(d, root, "state", n.state);
        yyjson_mut_obj_add_bool(d, root, "alert_open", n.alert_open);
    }
}

// Adds what is common to the whole body, so it runs once on the root, also for a group. `labels`
// is written even when nothing is configured, as an empty object, while an empty status page
// leaves its key out.
void put_context(yyjson_mut_doc *d, yyjson_mut_val *root, const AlertContext &context) {
    json_add_text(d, root, "instance", context.instance);
    yyjson_mut_val *labels = yyjson_mut_obj(d);
    for (const auto &[key, value] : context.labels) json_add_text(d, labels, key.c_str(), value);
    yyjson_mut_obj_add_val(d, root, "labels", labels);
    if (!context.status_page.empty()) json_add_text(d, root, "status_page", context.status_page);
}

// "api, login, db and 3 more": the names of a group's members, the first
// few of them.
std::string member_names(const std::vector<Notification> &members) {
    // Keeps the chat line short for a large group: 12 members give ten names and " and 2 more",
    // exactly ten give no suffix.
    constexpr std::size_t SHOWN = 10;
    std::string text;
    for (std::size_t i = 0; i < members.size() && i < SHOWN; ++i)
        text += (i == 0 ? "" : ", ") + members[i].subject.name;
    if (members.size() > SHOWN) text += fmt::format(" and {} more", members.size() - SHOWN);
    return text;
}

}  // namespace

std::string json_event_body(const Notification &n, const AlertContext &context) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    // The presence of members, not the kind, makes a notice grouped. A single one puts its event
    // fields straight into the root; a group gets a short head and one event object per member
    // under "alerts".
    if (n.members.empty()) {
        put_event(doc.get(), root, n);
    } else {
        // The head has no alert_id or monitor, because the group spans several alerts. Those stand
        // in the members, each with an event_id of its own.
        json_add_text(doc.get(), root, "event_id", n.event_id);
        json_add_text(doc.get(), root, "kind", std::string(notice_kind_name(n.kind)));
        yyjson_mut_obj_add_bool(doc.get(), root, "grouped", true);
        json_add_text(doc.get(), root, "follows", n.follows);
        yyjson_mut_obj_add_uint(doc.get(), root, "count", n.members.size());
        json_add_text(doc.get(), root, "time", rfc3339_utc(n.time));
        yyjson_mut_val *alerts = yyjson_mut_arr(doc.get());
        // yyjson_mut_arr_add_obj appends a new object and returns it, so put_event fills the
        // element in place.
        for (const Notification &m : n.members)
            put_event(doc.get(), yyjson_mut_arr_add_obj(doc.get(), alerts), m);
        yyjson_mut_obj_add_val(doc.get(), root, "alerts", alerts);
    }
    // Comes after both branches, so a single event and a group carry the instance, labels and
    // status page at the same level.
    put_context(doc.get(), root, context);
    return written(doc.get());
}

// Builds the line in a fixed order: what happened, the latest result's reason where it fits, the
// instance in brackets, then the status page. Only the finished line goes into the document.
std::string chat_text_body(const Notification &n, const AlertContext &context) {
    const std::string what = fmt::format("{} ({} {})", n.subject.name, n.subject.type_name, n.subject.target);
    std::string text;
    if (!n.members.empty()) {
        // The members' event ids are listed so that the one line can still be matched to the
        // single events.
        const std::vector<std::string> ids = [&] {
            std::vector<std::string> out;
            for (const Notification &m : n.members) out.push_back(m.event_id);
            return out;
        }();
        // Resolved is the one kind worded as "up again"; a group of another kind reads "down".
        // "More" refers to the notice that went out ahead of the group.
        text = fmt::format("{} more monitors {}: {} (events {})", n.members.size(),
                           n.kind == NoticeKind::resolved ? "up again" : "down", member_names(n.members),
                           fmt::join(ids, ", "));
    } else {
        // There is no default case: a kind added to the enum needs a case here, or its line would
        // start with the instance and say nothing of the event.
        switch (n.kind) {
            case NoticeKind::opened:
                text = fmt::format("DOWN: {} has failed {} checks in a row since {}", what, n.failures,
                                   rfc3339_utc(n.since));
                break;
            case NoticeKind::reminder:
                // Measured from the first down result of the run, not from the opening of the
                // alert: since 1000 and time 4900 make 3900 seconds, "1h5m".
                text = fmt::format("STILL DOWN: {} has been down for {} ({} failed checks)", what,
                                   span_text(n.time - n.since), n.failures);
                break;
            case NoticeKind::resolved:
                // The exact word "deleted", the default of resolve_deleted, selects the removal
                // text. Another reason passed there would read as a recovery.
                text = n.reason == "deleted" ? fmt::format("RESOLVED: {} was removed while down", what)
                                             : fmt::format("RESOLVED: {} is up again after {} down", what,
                                                           span_text(n.time - n.since));
                break;
            case NoticeKind::flapping:
                text = fmt::format(
                    "FLAPPING: {} keeps changing between up and down (now {}); no alert opens "
                    "or resolves until it is steady",
                    what, n.state);
                break;
            case NoticeKind::steady:
                text = fmt::format("STEADY: {} has stopped flapping and is {}{}", what, n.state,
                                   n.alert_open ? "; its alert is open" : "");
                break;
            case NoticeKind::certificate_expiring:
            case NoticeKind::certificate_reminder:
                text = fmt::format("{}: the certificate of {} expires {}, on {}",
                                   n.kind == NoticeKind::certificate_expiring ? "CERTIFICATE EXPIRING"
                                                                              : "CERTIFICATE STILL EXPIRING",
                                   what, days_text(days_left(n.cert_not_after, n.time)),
                                   date_of(n.cert_not_after));
                break;
            case NoticeKind::certificate_resolved:
                // Again keyed on "deleted", here from end_certificate_deleted; otherwise the
                // expiry shown is that of the renewed certificate, which observe_certificate
                // stored before making the notice.
                text = n.reason == "deleted"
                           ? fmt::format("RESOLVED: {} was removed while its certificate was expiring", what)
                           : fmt::format("RENEWED: {} has a certificate valid until {}", what,
                                         date_of(n.cert_not_after));
                break;
        }
    }
    // A resolve is left out because the latest result's reason no longer explains the outage, and
    // certificate notices because they are not about a result. A down line ends like ": HTTP 503
    // [instance]".
    if (n.kind != NoticeKind::resolved && !is_certificate_notice(n.kind) && !n.result_reason_text.empty())
        text += ": " + n.result_reason_text;
    text += fmt::format(" [{}]", context.instance);
    if (!context.status_page.empty()) text += " " + context.status_page;
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    yyjson_mut_doc_set_root(doc.get(), root);
    json_add_text(doc.get(), root, "text", text);
    return written(doc.get());
}

bool ends_alert(const Notification &n) noexcept {
    // A steady notice counts here even if no alert was open before it; `closes_alert` is the
    // narrower flag, set only when one was. A flapping notice does not count, so an open alert
    // stays alive through it.
    return n.kind == NoticeKind::resolved || n.kind == NoticeKind::certificate_resolved ||
           (n.kind == NoticeKind::steady && !n.alert_open);
}

std::string alertmanager_body(const Notification &n, const AlertContext &context, int64_t now,
                              int64_t hold_sec) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *list = yyjson_mut_arr(doc.get());
    // The endpoint takes an array of alerts, so the root is a list even though it holds one.
    yyjson_mut_doc_set_root(doc.get(), list);
    yyjson_mut_val *alert = yyjson_mut_obj(doc.get());
    yyjson_mut_arr_append(list, alert);

    const bool certificate = is_certificate_notice(n.kind);
    // Alertmanager recognizes an alert by its whole label set. The opening, the reminders and the
    // end must therefore carry equal labels, or the end would miss the alert it is meant for;
    // whatever differs from post to post belongs in the annotations.
    yyjson_mut_val *labels = yyjson_mut_obj(doc.get());
    // Two names keep a monitor's down alert and its certificate warning apart, so both can fire
    // and end independently.
    json_add_text(doc.get(), labels, "alertname",
                  certificate ? "UptimeCertificateExpiring" : "UptimeMonitorDown");
    if (certificate) json_add_text(doc.get(), labels, "severity", "warning");
    // `name` is the label the hub's quorum rules use, so one Alertmanager
    // groups and inhibits both; `monitor` stays as its older alias.
    json_add_text(doc.get(), labels, "name", n.subject.name);
    json_add_text(doc.get(), labels, "monitor", n.subject.name);
    json_add_text(doc.get(), labels, "id", n.subject.monitor_id);
    json_add_text(doc.get(), labels, "type", n.subject.type_name);
    json_add_text(doc.get(), labels, "instance", context.instance);
    for (const auto &[key, value] : context.labels) json_add_text(doc.get(), labels, key.c_str(), value);
    yyjson_mut_obj_add_val(doc.get(), alert, "labels", labels);

    yyjson_mut_val *notes = yyjson_mut_obj(doc.get());
    if (certificate) {
        // Bounded by `now` for the same reason as the times below: with an expiry nine days after
        // `now` and a notice stamped two days ahead, the unbounded count would say 7; this says 9.
        const int64_t days = days_left(n.cert_not_after, std::min(n.time, now));
        json_add_text(doc.get(), notes, "summary",
                      fmt::format("The certificate of {} expires {}", n.subject.name, days_text(days)));
        json_add_text(doc.get(), notes, "description",
                      fmt::format("{} {} shows a TLS certificate that expires on {}", n.subject.type_name,
                                  n.subject.target, rfc3339_utc(n.cert_not_after)));
        json_add_text(doc.get(), notes, "target", n.subject.target);
        // Annotation values are strings in Alertmanager's API, so numbers are sent as text here,
        // unlike in the event object.
        json_add_text(doc.get(), notes, "days_left", std::to_string(days));
        json_add_text(doc.get(), notes, "expires_at", rfc3339_utc(n.cert_not_after));
    } else {
        // The wording describes the condition the alert stands for, whatever the kind of notice.
        // Whether it is over is told by endsAt alone.
        json_add_text(doc.get(), notes, "summary", fmt::format("{} is down", n.subject.name));
        json_add_text(doc.get(), notes, "description",
                      fmt::format("{} {} has failed {} checks in a row since {}", n.subject.type_name,
                                  n.subject.target, n.failures, rfc3339_utc(n.since)));
        json_add_text(doc.get(), notes, "target", n.subject.target);
        json_add_text(doc.get(), notes, "failures", std::to_string(n.failures));
        json_add_text(doc.get(), notes, "latency_ms", fmt::format("{:.1f}", n.latency_ms));
    }
    // Changes with each notice, so it must stay out of the labels, where it would make every post
    // a separate alert.
    json_add_text(doc.get(), notes, "event_id", n.event_id);
    if (!n.result_reason.empty()) {
        json_add_text(doc.get(), notes, "reason", n.result_reason);
        json_add_text(doc.get(), notes, "reason_text", n.result_reason_text);
    }
    if (!context.status_page.empty()) json_add_text(doc.get(), notes, "status_page", context.status_page);
    yyjson_mut_obj_add_val(doc.get(), alert, "annotations", notes);

    // Results stamped ahead of this clock (recorded from a host whose clock
    // runs fast) neither start an alert later than it is sent, which would
    // put its start after its end and have it refused, nor end one later,
    // which would keep a resolved alert firing until then.
    json_add_text(doc.get(), alert, "startsAt", rfc3339_utc(std::min(n.since, now)));
    // With `now` 1000 and hold_sec 300, a continuing alert ends at 1300, so it must be posted
    // again before then to keep firing. An ending notice of time 990 gives 990, one of time 1010
    // gives 1000; neither is in the future, which Alertmanager takes as resolved.
    json_add_text(doc.get(), alert, "endsAt",
                  rfc3339_utc(ends_alert(n) ? std::min(n.time, now) : now + hold_sec));
    if (!context.status_page.empty()) json_add_text(doc.get(), alert, "generatorURL", context.status_page);
    return written(doc.get());
}

}  // namespace uptimectl
