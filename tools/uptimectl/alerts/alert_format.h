// The bodies that go to the receivers: the json event object, the chat text
// ({"text": ...}) and Alertmanager's v2 alert list.
#ifndef UPTIMECTL_ALERTS_ALERT_FORMAT_H
#define UPTIMECTL_ALERTS_ALERT_FORMAT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_policy.h"

namespace uptimectl {

// What every alert of this process carries besides its monitor.
struct AlertContext {
    std::string instance;                                     // host name and storage directory
    std::vector<std::pair<std::string, std::string>> labels;  // configured, added as given
    std::string status_page;                                  // the status page's URL; empty without serve
};

// Unix seconds as "2026-01-02T03:04:05Z".
std::string rfc3339_utc(int64_t unix_seconds);

// The json event object of a notification.
std::string json_event_body(const Notification &n, const AlertContext &context);
// {"text": "..."}: one line saying what happened to which monitor.
std::string chat_text_body(const Notification &n, const AlertContext &context);
// True when `n` ends its alert: a resolve, or a steady notice after which
// the alert is not open.
bool ends_alert(const Notification &n) noexcept;
// A one-alert list for POST /api/v2/alerts, sent at Unix second `now`. The
// alert starts at the notice's `since`, or at `now` when that is earlier. A
// notice that ends the alert ends it at its time, or at `now` when that is
// earlier; any other says it lasts until `now + hold_sec`, so an alert
// nobody posts again ends by itself.
std::string alertmanager_body(const Notification &n, const AlertContext &context, int64_t now,
                              int64_t hold_sec);

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_ALERT_FORMAT_H
