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
#include "cli/shard_feed.h"
#include "cli/supervisor.h"
#include "loop/monitor_loop.h"
#include "serve/http_server.h"
#include "serve/listen_address.h"
#include "serve/service_notify.h"
#include "serve/status_server.h"
#include "session/engine_session.h"
#include "session/stored_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

namespace {

// serve on a directory of several shards: the supervisor's workers check,
// and the server shows what they hold.
void serve_sharded(const ServeOptions &opts, const GlobalOptions &global, ExtraLabels labels,
                   const ListenAddress &address) {
    StopSignal stop(false);  // SIGHUP places the file's monitors again
    Supervisor supervisor(global, opts.loop);
    CheckCounters counters({});
    supervisor.on_result([&counters](const WorkerResult &r) { counters.count(r.id, r.status, r.reason); });
    ShardFeed feed(supervisor, global);
    std::mutex alert_mutex;               // the server reads the alerts' pointer under it
    const AlertCenter *alerts = nullptr;  // set once the alerts run
    auto with_alerts = [&](auto read, auto fallback) {
        std::lock_guard lock(alert_mutex);
        try {
            return alerts != nullptr ? read(*alerts) : fallback;
        } catch (const std::exception &) {
            return fallback;
        }
    };
    auto maintenance_uptimes = [&] {
        return with_alerts([](const AlertCenter &a) { return a.uptimes_without_maintenance(); },
                           std::map<std::string, double>{});
    };
    SummarySource summary;
    summary.monitors = [&] {
        const std::map<std::string, double> ratios = maintenance_uptimes();
        std::vector<MonitorSnapshot> out;
        for (MonitorInfo &m : feed.monitors()) {
            MonitorSnapshot snap;
            snap.history_path = feed.history_path(m.id);
            if (const auto it = ratios.find(m.id); it != ratios.end())
                snap.uptime_without_maintenance = it->second * 100.0;
            snap.monitor = std::move(m);
            out.push_back(std::move(snap));
        }
        return out;
    };
    MonitorViews views{
        .monitors = [&feed] { return feed.monitors(); },
        .monitors_json = [&feed] { return feed.monitors_json(); },
        .heartbeats = [&feed](const std::string &id, int32_t limit,
                              bool reasons) { return feed.heartbeats(id, limit, reasons); },
        .history_path = [&feed](const std::string &id) { return feed.history_path(id); },
    };
    StatusServer server(
        address, counters, global.dir, std::move(labels),
        [&] { return with_alerts([](const AlertCenter &a) { return a.metrics_text(); }, std::string()); },
        [&] { return with_alerts([](const AlertCenter &a) { return a.notes_json(); }, std::string("{}")); },
        maintenance_uptimes, std::move(summary), std::move(views));
    supervisor.start_alerts(fmt::format("http://{}/", url_authority(server.address())));
    {
        std::lock_guard lock(alert_mutex);
        alerts = supervisor.alerts();
    }
    ServiceNotifier service;  // its watchdog ends before the server does
    fmt::print(stderr, "Serving the status page on http://{}/\n", url_authority(server.address()));
    service.ready(fmt::format("Monitoring {} monitors in {} shards on {}", supervisor.monitor_count(),
                              supervisor.shard_dirs().size(), url_authority(server.address())),
                  server.address(), [&supervisor] { return supervisor.healthy(); });
    // Clients are let go at once; the workers stop with their final saves.
    supervisor.run(stop, [&server] { server.stop(); });
    service.stopping();
}

}  // namespace

void run_serve(const ServeOptions &opts, GlobalOptions &global) {
    ExtraLabels labels;
    for (const std::string &argument : opts.labels)
        if (const std::string why = add_extra_label(labels, argument); !why.empty())
            usage_error("--label: " + why);
    const std::optional<ListenAddress> address = parse_listen_address(opts.listen);
    if (!address)
        usage_error("--listen: '" + opts.listen +
                    "' is not ADDR:PORT with a numeric address and a port, or :PORT for every address");
    // A client that hangs up mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    if (runs_shards(global.dir, opts.loop)) return serve_sharded(opts, global, std::move(labels), *address);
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
