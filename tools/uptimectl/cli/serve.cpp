// serve: the monitoring loop of run plus an HTTP server in the same process,
// with the status page, the JSON views and the metrics, answering the other
// commands like run. SIGINT or SIGTERM stops the server, lets the checks
// under way finish, saves the state and exits 0; SIGHUP reapplies --config.
#include <fmt/format.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_center.h"
#include "cli/alert_options.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "config/monitor_file.h"
#include "loop/monitor_loop.h"
#include "serve/http_server.h"
#include "serve/listen_address.h"
#include "serve/service_notify.h"
#include "serve/status_server.h"
#include "session/engine_session.h"
#include "session/monitor_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

void add_serve_command(CLI::App &app, GlobalOptions &global) {
    struct Options {
        std::string listen = "127.0.0.1:8080";
        unsigned threads = 0;
        std::vector<std::string> labels;
        AlertOptions alerts;
        std::string config;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand(
        "serve", "Run the monitoring loop and serve a status page, the JSON views and metrics");
    cmd->add_option("--listen", opts->listen,
                    "ADDR:PORT to serve on: numeric IPv4, [IPv6] or localhost; port 0 picks a free one")
        ->capture_default_str();
    cmd->add_option("--threads", opts->threads, "Check threads (default: one per monitor, up to 16)")
        ->check(CLI::Range(1, 256));
    cmd->add_option("--label", opts->labels,
                    "KEY=VALUE added to every metric, e.g. location=fra1 (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option *config =
        cmd->add_option("--config", opts->config, "Monitors file to apply at the start and on every SIGHUP");
    add_alert_options(cmd, opts->alerts);
    cmd->callback([opts, config, &global] {
        ExtraLabels labels;
        for (const std::string &argument : opts->labels)
            if (const std::string why = add_extra_label(labels, argument); !why.empty())
                usage_error("--label: " + why);
        const std::optional<ListenAddress> address = parse_listen_address(opts->listen);
        if (!address)
            usage_error("--listen: '" + opts->listen +
                        "' is not ADDR:PORT with a numeric address and a port");
        // A client that hangs up mid-answer must not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        raise_open_file_limit();
        StopSignal stop(false);  // first: it outlives the final save; SIGHUP is the daemon's
        CommandSession session(global);
        LoopHandle handle;
        DaemonHost daemon(session, config->count() > 0 ? std::optional(opts->config) : std::nullopt, handle);
        const std::vector<MonitorInfo> monitors = read_monitor_table(session);
        CheckCounters counters(monitors);
        // The alerting part of --config as it is at the start; a reload
        // gives the alerts the file's new one.
        std::optional<MonitorFile> alert_file;
        if (config->count() > 0) alert_file = parse_monitor_file(read_text_file(opts->config), opts->config);
        std::optional<AlertConfig> alerting =
            alert_config_of(opts->alerts, session.dir(), alert_file ? &*alert_file : nullptr);
        {
            // The alerts start once the server's address, which they link to,
            // is known.
            std::mutex alert_metrics_mutex;  // a metrics request holds it while it reads the alerts
            const AlertCenter *alert_metrics = nullptr;
            std::optional<AlertCenter> alerts;                   // outlives the server, whose metrics read it
            std::optional<DaemonHost::AlertsAttached> attached;  // ends before the alerts do
            StatusServer server(
                *address, counters, session.dir(), std::move(labels),
                [&]() -> std::string {
                    std::lock_guard lock(alert_metrics_mutex);
                    return alert_metrics != nullptr ? alert_metrics->metrics_text() : std::string();
                },
                [&]() -> std::string {
                    std::lock_guard lock(alert_metrics_mutex);
                    try {
                        return alert_metrics != nullptr ? alert_metrics->notes_json() : std::string("{}");
                    } catch (const std::exception &) {
                        return "{}";
                    }
                });  // stopped before the engine is
            if (alerting) {
                alerting->context.status_page = fmt::format("http://{}/", url_authority(server.address()));
                alerts.emplace(std::move(*alerting), session.dir(), monitors);
                attached.emplace(daemon, *alerts, [opts, dir = session.dir()](const MonitorFile &file) {
                    return *alert_config_of(opts->alerts, dir, &file, true);
                });
                std::lock_guard lock(alert_metrics_mutex);
                alert_metrics = &*alerts;
            }
            ServiceNotifier service;  // its watchdog ends before the server does
            fmt::print(stderr, "Serving the status page on http://{}/\n", url_authority(server.address()));
            if (monitors.empty())
                fmt::print(stderr, "No monitors to check. Add one with: uptimectl add NAME TYPE TARGET\n");
            service.ready(
                fmt::format("Monitoring {} monitors on {}", monitors.size(), url_authority(server.address())),
                server.address());
            monitor_until_stopped(
                stop, monitors, false, opts->threads,
                [&](const CheckOutcome &o) {
                    if (!o.ok) return;
                    counters.count(o.id, o.status);
                    if (alerts)
                        alerts->observe(o.id, o.name, o.status, o.latency_ms,
                                        static_cast<int64_t>(std::time(nullptr)));
                },
                // Clients are let go at once; only the checks under way are waited for.
                [&server] { server.stop(); }, &handle);
            service.stopping();
        }
        check_engine(uptime_save_state());
    });
}

}  // namespace uptimectl
