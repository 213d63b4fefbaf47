// Alerting within run and serve: the policy applied to every result, one
// delivery queue and thread per receiver, the periodic re-post of open
// alerts to Alertmanager, and the state file kept up to date with all of it.
//
// A check worker only updates counters and puts notifications on queues
// under the center's mutex; each receiver's thread does its sending without
// it, so a slow or dead receiver holds up no check and no other receiver.
#ifndef UPTIMECTL_ALERTS_ALERT_CENTER_H
#define UPTIMECTL_ALERTS_ALERT_CENTER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alert_format.h"
#include "alerts/alert_policy.h"
#include "alerts/alert_state_file.h"
#include "alerts/maintenance.h"
#include "session/view_parser.h"

namespace uptimectl {

enum class ReceiverKind { alertmanager, json, slack };

struct ReceiverConfig {
    ReceiverKind kind = ReceiverKind::json;
    std::string url;                   // checked with check_receiver_url
    std::vector<std::string> headers;  // "Name: value", sent and never logged
};

enum class ResultOrigin { checked, recorded };

struct AlertConfig {
    AlertPolicy policy;
    std::map<std::string, AlertPolicy> policy_by_name;  // monitors with a policy of their own
    // The names of the monitors each monitor depends on, by its name: while
    // one of them is down, its alert does not open.
    std::map<std::string, std::vector<std::string>> depends_by_name;
    // Webhooks: the opened (or resolved) notices that come within this many
    // seconds after one that went at once go together as one; 0: each alone.
    int64_t group_wait_sec = 10;
    // The monitors file's maintenance windows; those added while running
    // are the center's own (add_window).
    std::vector<MaintenanceWindow> maintenance;
    std::vector<ReceiverConfig> receivers;
    int64_t repost_sec = 60;  // Alertmanager: how often open alerts are posted again
    AlertContext context;
    std::size_t queue_limit = 1000;  // per receiver; the oldest is dropped beyond it
    int64_t backoff_first_ms = 1000;
    int64_t backoff_max_ms = 300000;
    // The values of the monitors file that command-line options replace, as
    // "--option X wins over key = Y in [table]"; said again at a reload.
    std::vector<std::string> overridden;
};

// How long a receiver waits before its next try after `attempts` failed
// ones in a row: backoff_first_ms, doubled for each further failure up to
// backoff_max_ms, then up to a fifth less or more as drawn from `random`, so
// that receivers back from an outage are not all called at once.
std::chrono::milliseconds backoff_delay(const AlertConfig &config, int attempts, std::mt19937 &random);

class AlertCenter {
public:
    // Loads the state file of `dir` (a damaged one is set aside, logged),
    // resolves the open alerts of monitors no longer in `monitors`, and
    // starts the receivers' threads. Throws Failure when the state cannot be
    // written.
    AlertCenter(AlertConfig config, std::string dir, const std::vector<MonitorInfo> &monitors);
    // Stops the threads (a transfer under way is cut) and writes the state.
    ~AlertCenter();
    AlertCenter(const AlertCenter &) = delete;
    AlertCenter &operator=(const AlertCenter &) = delete;

    // One result at Unix second `now`; any thread. Never throws. A result
    // of a monitor that sync saw go is ignored: it is a check that was under
    // way when the monitor was deleted. A recorded result older than the
    // newest one judged for its monitor is history only: it changes no
    // counter and sends nothing, and observe returns false for it. A check's
    // own result is always judged, so that a clock stepped back silences
    // nothing.
    // `name` names a monitor the center does not know from its start or a
    // sync. `reason` and `reason_text`: why the result is what it is, which
    // the notices it makes say.
    bool observe(const std::string &id, const std::string &name, int32_t status, double latency_ms,
                 int64_t now, ResultOrigin origin = ResultOrigin::checked, const std::string &reason = {},
                 const std::string &reason_text = {}) noexcept;
    // The expiry of the certificate a check of monitor `id` saw (Unix
    // seconds; 0 changes nothing), judged against warn_sec at Unix second
    // `now` (observe_certificate); called after observe() of the same check.
    // Any thread. Never throws.
    void observe_certificate(const std::string &id, int64_t not_after, int64_t warn_sec,
                             int64_t now) noexcept;
    // The table as it is after a change made while running: each monitor's
    // name, type and target show in its next alert, and the open alert of a
    // monitor no longer in `table` is resolved at once, with the reason
    // `reasons` gives for its id ("deleted" when none). Any thread. Never
    // throws.
    void sync(const std::vector<MonitorInfo> &table, const std::map<std::string, std::string> &reasons,
              int64_t now) noexcept;
    // Takes the settings of a reloaded monitors file: the policies from the
    // next result on, the labels and instance from the next notification on,
    // and the receivers as listed. Counters and open alerts stay as they are;
    // a receiver that is new gets the opening notice of every open alert, so
    // that its resolve makes sense to it; one that is gone is stopped and its
    // undelivered notifications dropped. A receiver whose URL stays keeps its
    // queue. Returns one line for each change, followed, when there is any,
    // by config.overridden; none when nothing changed. Not to be called
    // with itself running in another thread.
    std::vector<std::string> reconfigure(AlertConfig config);
    // Sends the notices waiting for their group at once, then waits up to
    // `limit` for every queue to be empty, or to wait for a retry.
    void drain(std::chrono::milliseconds limit);
    // The uptime with maintenance left out, the gauge of open alerts, each
    // monitor's flapping gauge and the delivery counters, in the exposition format, each family with its HELP
    // and TYPE.
    std::string metrics_text() const;
    // What the status page says of the alerts: {"monitors": by monitor id
    // {"depends_on": [names], "held_by": [names of those down now],
    // "flapping", "alert_open", "maintenance": bools,
    // "uptime_90d_without_maintenance": a ratio, or null when no result was
    // taken in maintenance}, "windows": [the
    // maintenance windows covering now: id, all, monitors, reason, text,
    // until]}.
    std::string notes_json() const;
    // By monitor id, of the monitors with results in maintenance: their 90
    // day uptime with those left out, as a ratio. Reads the heartbeat
    // files; any thread.
    std::map<std::string, double> uptimes_without_maintenance() const;
    // Adds a window of its own (an id unique among them), kept in the state
    // file until it ends; any thread.
    void add_window(MaintenanceWindow window);
    // Ends the added window `id` now; false when there is none. The alerts
    // it quieted are judged at once.
    bool end_window(const std::string &id);
    // The windows that cover now or are to come: the file's, then the added.
    std::vector<MaintenanceWindow> windows() const;
    // Makes the monitor named `name` depend on `parents` (names checked by
    // the caller), kept in the state file while the monitor lasts; the
    // monitors file's depends_on for the same name wins. Any thread.
    void add_dependencies(const std::string &name, std::vector<std::string> parents);
    // The names each monitor depends on, by its name: the file's and the added.
    std::map<std::string, std::vector<std::string>> dependencies() const;
    // The policies followed now (the common one and each monitor's own, by
    // its name) and the group wait.
    struct Followed {
        AlertPolicy policy;
        std::map<std::string, AlertPolicy> policy_by_name;
        int64_t group_wait_sec = 0;
    };
    Followed followed() const;

private:
    struct Receiver {
        ReceiverConfig config;
        std::string name;  // kind and origin, no secret
        std::deque<Notification> queue;
        std::map<std::string, uint64_t> results;  // delivered, failed, rejected, dropped, superseded
        std::chrono::steady_clock::time_point retry_at{};
        int attempts = 0;  // failed ones in a row
        bool busy = false;
        std::atomic<bool> stop{false};  // set under mutex_: the receiver ends, a transfer under way is cut
        std::thread thread;
    };

    // A receiver for `config` named `name`, its thread not yet started.
    static std::unique_ptr<Receiver> make_receiver(const ReceiverConfig &config, std::string name);
    // Names of `configs` in order: kind and origin, "#N" on a repeat.
    static std::vector<std::string> receiver_names(const std::vector<ReceiverConfig> &configs);
    void start_threads();

    // The opened or resolved notices that wait to go to the webhooks as one.
    struct Group {
        std::vector<Notification> members;
        std::string follows;                            // the event id of the one that went at once
        std::chrono::steady_clock::time_point until{};  // the end of its wait
    };

    void deliver(Receiver &receiver);
    void repost_open_alerts();
    // Sends each group whose wait is over; its own thread.
    void send_groups();
    // Puts the members of `group` on the webhooks as one notice. mutex_ held.
    void flush_group(Group &group);
    // The names of the monitors `name` depends on that are down now. mutex_ held.
    std::vector<std::string> parents_down(const std::string &name) const;
    // What the monitor named `name` depends on, or nullptr. mutex_ held.
    const std::vector<std::string> *parents_of(const std::string &name) const;
    // Opens the alerts that a parent held back and nothing holds now. mutex_ held.
    void release_held(int64_t now);
    // True when a window covers the monitor named `name` at `now`. mutex_ held.
    bool in_maintenance(const std::string &name, int64_t now) const;
    // Its gauge family; mutex_ not held.
    std::string uptime_metrics() const;
    // Judges the monitors whose window has ended, drops added windows that
    // are over, and returns the Unix second of the next end to come, if
    // any. mutex_ held.
    std::optional<int64_t> end_quiet(int64_t now);
    // The policy of the monitor named `name`: its own, else the common one.
    const AlertPolicy &policy_of(const std::string &name) const;
    // Puts n on every receiver it is for. mutex_ held.
    void dispatch(const Notification &n);
    // Whether the webhooks get `n` with others, as part of a group. mutex_ held.
    bool join_group(const Notification &n);
    void enqueue(Receiver &receiver, Notification n);
    // Writes the state as it is now; a failure is logged, not thrown.
    void persist() noexcept;
    std::string snapshot_text();  // mutex_ held

    AlertConfig config_;
    std::string dir_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::map<std::string, MonitorAlertState> monitors_;
    std::set<std::string> gone_;  // ids deleted while running; the engine never hands one out again
    std::vector<std::unique_ptr<Receiver>> receivers_;
    uint64_t next_serial_ = 1;
    uint64_t durable_serial_ = 0;  // notifications up to this serial are in the state file
    uint64_t generation_ = 0;
    std::mt19937 random_;
    std::mutex file_mutex_;  // held while writing, never with mutex_
    std::atomic<uint64_t> written_generation_{0};
    std::thread repost_thread_;
    std::map<NoticeKind, Group> groups_;  // opened and resolved
    std::vector<MaintenanceWindow> added_windows_;
    std::map<std::string, std::vector<std::string>> added_depends_;  // given with add, by name
    std::vector<AlertSilence> silences_;  // made in each Alertmanager for the windows covering now
    // Makes the silences of the windows that cover `now` in each
    // Alertmanager and removes those of windows ended early; the calls are
    // made without the lock, which is held on entry and on return.
    void sync_silences(std::unique_lock<std::mutex> &lock, int64_t now);
    std::thread group_thread_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_ALERTS_ALERT_CENTER_H
