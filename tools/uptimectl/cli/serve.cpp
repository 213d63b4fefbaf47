// serve: the monitoring loop of run plus an HTTP server in the same process,
// with the status page, the JSON views and the metrics, answering the other
// commands like run. SIGINT or SIGTERM stops the server, lets the checks
// under way finish, saves the state and exits 0; SIGHUP reapplies --config.
#include <fmt/format.h>

#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_center.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/log_option.h"
#include "cli/loop_setup.h"
#include "loop/monitor_loop.h"
#include "serve/http_server.h"
#include "serve/listen_address.h"
#include "serve/service_notify.h"
#include "serve/status_server.h"
#include "session/engine_session.h"
#include "session/shards.h"
#include "session/stored_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

void run_serve(const ServeOptions &opts, GlobalOptions &global) {
    ExtraLabels labels;
    for (const std::string &argument : opts.labels)
        if (const std::string why = add_extra_label(labels, argument); !why.empty())
            usage_error("--label: " + why);
    const std::optional<ListenAddress> address = parse_listen_address(opts.listen);
    if (!address)
        usage_error("--listen: '" + opts.listen +
                    "' is not ADDR:PORT with a numeric address and a port, or :PORT for every address");
    // The page of a sharded directory would show shard 0 alone.
    if (is_sharded(global.dir))
        refuse(fmt::format("'{}' has several shards, which serve does not run yet: use 'uptimectl run'",
                           global.dir));
    // A client that hangs up mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    // SIGHUP is the daemon's. The alerting part of --config is read at the
    // start; a SIGHUP reapplies its monitors only. A file with errors ends
    // the start here, before the daemon would report them as a refused reload.
    LoopSetup setup(global, opts.loop, false);
    setup.start_daemon();
    const std::vector<MonitorInfo> monitors = read_monitor_table(setup.session);
    CheckCounters counters(monitors);
    {
        std::mutex alert_metrics_mutex;  // a metrics request holds it while it reads the alerts
        const AlertCenter *alert_metrics = nullptr;
        StatusServer server(
            *address, counters, setup.session.dir(), std::move(labels),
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
            },
            [&]() -> std::map<std::string, double> {
                std::lock_guard lock(alert_metrics_mutex);
                try {
                    return alert_metrics != nullptr ? alert_metrics->uptimes_without_maintenance()
                                                    : std::map<std::string, double>{};
                } catch (const std::exception &) {
                    return {};
                }
            });  // stopped before the engine is, and before the alerts its metrics and notes read
        // The alerts start once the server's address, which they link to,
        // is known.
        setup.start_alerts(monitors, fmt::format("http://{}/", url_authority(server.address())));
        {
            std::lock_guard lock(alert_metrics_mutex);
            alert_metrics = setup.alerts();
        }
        ServiceNotifier service;  // its watchdog ends before the server does
        fmt::print(stderr, "Serving the status page on http://{}/\n", url_authority(server.address()));
        if (monitors.empty())
            fmt::print(stderr, "No monitors to check. Add one with: uptimectl add NAME TYPE TARGET\n");
        service.ready(
            fmt::format("Monitoring {} monitors on {}", monitors.size(), url_authority(server.address())),
            server.address());
        monitor_until_stopped(
            setup.stop, monitors, false, opts.loop.threads,
            [&](const CheckOutcome &o) {
                if (!o.ok) return;
                counters.count(o.id, o.status, o.reason);
                setup.observe(o);
            },
            // Clients are let go at once; only the checks under way are waited for.
            [&server] { server.stop(); }, setup.handle(), opts.loop.log);
        service.stopping();
    }
    setup.end_alerts();
    check_engine(uptime_save_state());
}

void add_serve_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ServeOptions>();
    CLI::App *cmd = app.add_subcommand(
        "serve", "Run the monitoring loop and serve a status page, the JSON views and metrics");
    cmd->add_option("--listen", opts->listen,
                    "ADDR:PORT to serve on: numeric IPv4, [IPv6] or localhost; :PORT alone is every address "
                    "(IPv6 and IPv4) on PORT; port 0 picks a free one")
        ->capture_default_str();
    cmd->add_option("--threads", opts->loop.threads, threads_help("Check threads"))
        ->check(CLI::Range(int64_t{1}, MAX_THREADS_OPTION));
    cmd->add_option("--label", opts->labels,
                    "KEY=VALUE added to every metric, e.g. location=fra1 (repeatable)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option *config = cmd->add_option("--config", opts->loop.config,
                                          "Monitors file to apply at the start and on every SIGHUP");
    add_partition_option(cmd, opts->loop, config);
    add_log_option(cmd, opts->loop.log);
    add_alert_options(cmd, opts->loop.alerts);
    cmd->callback([opts, config, &global] {
        opts->loop.has_config = config->count() > 0;
        run_serve(*opts, global);
    });
}

}  // namespace uptimectl
