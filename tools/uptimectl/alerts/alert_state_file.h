// "alerts.json" in the storage directory: every monitor's alert counters,
// the open alerts and the notifications not yet delivered, so that a crash
// or a restart loses no resolve. Written whole through a temporary file and
// a rename, like the engine's own files.
#ifndef UPTIMECTL_ALERTS_ALERT_STATE_FILE_H
#define UPTIMECTL_ALERTS_ALERT_STATE_FILE_H

#include <map>
#include <string>
#include <vector>

#include "alerts/alert_policy.h"
#include "alerts/maintenance.h"

namespace uptimectl {

inline constexpr char ALERT_STATE_FILE_NAME[] = "alerts.json";

// A silence made in an Alertmanager for one span of a maintenance window.
struct AlertSilence {
    std::string key;       // the window's monitors, its text and the span's end
    std::string receiver;  // the Alertmanager's URL as configured
    std::string id;        // Alertmanager's silence id
    int64_t end = 0;       // Unix seconds
};

struct AlertStateFile {
    std::map<std::string, MonitorAlertState> monitors;         // by monitor id
    std::map<std::string, std::vector<Notification>> pending;  // by receiver name, oldest first
    // Opened or resolved notices waiting to go to the webhooks as one: a
    // grouped notice per kind (members and follows), not yet on any queue.
    std::vector<Notification> waiting_groups;
    // Maintenance windows added while running (spans of Unix seconds).
    std::vector<MaintenanceWindow> windows;
    std::vector<AlertSilence> silences;
    std::map<std::string, std::vector<std::string>> dependencies;  // given with add, by monitor name
};

// The file's text.
std::string alert_state_text(const AlertStateFile &state);

// Reads DIR/alerts.json, first removing the temporary files that killed
// writers left beside it (those no live writer holds locked, and the
// unlocked "alerts.json.tmp.<pid>" of earlier versions). A missing file is an
// empty state. A file that
// cannot be read as one is renamed to "alerts.json.unreadable.UNIX_SECONDS"
// and an empty state returned; `note` then says so, for the log. Never throws
// for the file's content.
AlertStateFile load_alert_state(const std::string &dir, std::string &note);

// Replaces DIR/alerts.json with `text`: a temporary file beside it
// ("alerts.json.tmp.<pid>.<n>", locked while it is written), written, synced
// and renamed over it, then the directory synced. Throws Failure naming the
// file; the old file is then left as it was.
void write_alert_state(const std::string &dir, const std::string &text);

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_ALERT_STATE_FILE_H
