// The HTTP side of serve: the status page, the JSON API and the metrics, on
// the event-driven server of http_server.h. The engine keeps each view's
// text in one buffer that the next call of that view overwrites, so routes
// copy every view through the session's process-wide view lock, and
// hold nothing of the engine while the answer goes out: a slow or stalled
// client never holds up a check.
#ifndef UPTIMECTL_SERVE_STATUS_SERVER_H
#define UPTIMECTL_SERVE_STATUS_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "serve/conditional.h"
#include "serve/http_server.h"
#include "serve/listen_address.h"
#include "serve/metrics_text.h"
#include "serve/summary_book.h"
#include "session/view_parser.h"

namespace uptimectl {

// Where the routes read the monitors when no engine of this process holds
// them (the shards of a directory, each engine in a worker process of its
// own). Called on the server's thread; none may throw.
struct MonitorViews {
    // Every monitor, with its reason (and its staleness) filled in.
    std::function<std::vector<MonitorInfo>()> monitors;
    // The monitors view of them all: the engines' views joined.
    std::function<std::string()> monitors_json;
    // One monitor's heartbeats view, with each one's reason when asked;
    // nothing for an unknown id.
    std::function<std::optional<std::string>(const std::string &id, int32_t limit, bool reasons)> heartbeats;
    // The monitor's heartbeats file.
    std::function<std::string(const std::string &id)> history_path;
};

class StatusServer {
public:
    // Binds the address (throws Failure when it cannot) and starts serving.
    // The counters must outlive the server; labels go on every metric. dir
    // is the engine's storage directory, whose heartbeat files give the day
    // counters. More metric families, whole lines with their HELP and TYPE,
    // are appended to the page; called on the server's thread, and must not
    // throw.
    using MetricsSource = std::function<std::string()>;
    // What the alerts say of each monitor, a JSON object by monitor id,
    // served as /api/alerts ("{}" without one); same rules as MetricsSource.
    using AlertNotesSource = std::function<std::string()>;
    // By monitor id, the 90-day uptime with the results taken in
    // maintenance windows left out, as a ratio, of the monitors that had
    // such results; same rules as MetricsSource.
    using MaintenanceUptimes = std::function<std::map<std::string, double>()>;

    // The overview is built from `summary` when it is given, and from the
    // engine's monitors and the heartbeat files under dir otherwise; the
    // other routes read `views` when it is given, and the engine otherwise.
    StatusServer(const ListenAddress &address, const CheckCounters &counters, std::string dir,
                 ExtraLabels labels = {}, MetricsSource more_metrics = {}, AlertNotesSource alert_notes = {},
                 MaintenanceUptimes maintenance_uptimes = {}, SummarySource summary = {},
                 MonitorViews views = {});
    // stop().
    ~StatusServer() = default;
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    // Stops accepting and closes every client connection at once; no engine
    // call is under way once it returns. Safe to call again.
    void stop() noexcept { server_.stop(); }

    // The bound address; its port is the one chosen when 0 was asked for.
    const ListenAddress &address() const noexcept { return server_.address(); }

private:
    // One path pattern (matched against the whole decoded path) and its GET
    // answer; HEAD gets the same answer without its body, and other methods
    // get 405. A new page or API is one more entry in make_routes().
    struct Route {
        std::regex path;
        std::function<HttpReply(const HttpRequest &, const std::smatch &)> answer;
    };

    std::vector<Route> make_routes();
    HttpReply dispatch(const HttpRequest &req);
    // The monitors view, unchanged.
    std::string monitors_json();
    // The heartbeats view of one monitor, unchanged (with `reasons`, the
    // view that gives each heartbeat's reason); nothing when no monitor has
    // that id (the engine answers "[]" for an unknown id as for a monitor
    // without heartbeats, so the monitors view tells them apart).
    std::optional<std::string> heartbeats_json(const std::string &id, int32_t limit, bool reasons = false);
    // The monitor with that id in the monitors view; nothing when none has it.
    std::optional<MonitorInfo> find_monitor(const std::string &id);
    // Every monitor with its reason and certificate, as the metrics take them.
    std::vector<MonitorInfo> detailed_monitors();
    std::string history_path(const std::string &id) const;

    // The overview, built at most once a second and shared by every viewer
    // in between. A monitor's part is made again only when its view fields
    // or its heartbeats file changed, and a build that changed no part keeps
    // the answer and its tags, so a viewer holding them gets a 304. Touched
    // on the server's thread only, as every route is.
    SummaryBook &current_summary();
    HttpReply summary_reply(const HttpRequest &req);
    // The snapshots of the engine's monitors.
    std::vector<MonitorSnapshot> engine_snapshots();
    // The uptime without maintenance of one monitor, as a percent.
    std::optional<double> uptime_without_maintenance(const std::string &id);

    const CheckCounters &counters_;
    const std::string dir_;
    const ExtraLabels labels_;
    const MetricsSource more_metrics_;
    const AlertNotesSource alert_notes_;
    const MaintenanceUptimes maintenance_uptimes_;
    const SummarySource summary_source_;
    const MonitorViews views_;
    const std::vector<Route> routes_;
    SummaryBook summary_;
    std::chrono::steady_clock::time_point summary_built_{};
    bool summary_made_ = false;
    HttpServer server_;  // last: stopped before the rest goes
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_STATUS_SERVER_H
