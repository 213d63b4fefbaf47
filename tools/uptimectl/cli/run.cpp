// run: the monitoring loop. Every monitor is checked on its interval by a
// pool of workers, one line per result; SIGINT, SIGTERM or a closed
// standard output lets the checks under way finish, saves the state and
// exits 0. While it runs it answers the other commands (DaemonHost), and
// SIGHUP reapplies --config. With --once (where SIGHUP stops it too) the
// exit status tells whether every monitor is up.
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "alerts/alert_center.h"
#include "cli/alert_options.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/log_option.h"
#include "config/monitor_file.h"
#include "loop/monitor_loop.h"
#include "session/engine_session.h"
#include "session/monitor_table.h"
#include "session/readback.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

void add_run_command(CLI::App &app, GlobalOptions &global) {
    struct Options {
        bool once = false;
        unsigned threads = 0;
        std::string config;
        AlertOptions alerts;
        ResultLog log = ResultLog::results;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("run", "Check every monitor on its interval until stopped");
    cmd->add_flag("--once", opts->once, "Check every monitor once, then exit");
    cmd->add_option("--threads", opts->threads, "Worker threads (default: one per monitor, up to 16)")
        ->check(CLI::Range(1, 256));
    CLI::Option *config =
        cmd->add_option("--config", opts->config, "Monitors file to apply at the start and on every SIGHUP");
    cmd->get_option("--once")->excludes(config);
    CLI::Option *log = add_log_option(cmd, opts->log);
    add_alert_options(cmd, opts->alerts);
    cmd->callback([opts, config, log, &global] {
        StopSignal stop(opts->once);  // first: it outlives the final save; SIGHUP reloads unless --once
        CommandSession session(global);
        LoopSummary loop;
        std::vector<RecordedBeat> recorded;
        // The alerting part of --config as it is at the start; a reload
        // gives the alerts the file's new one.
        std::optional<MonitorFile> alert_file;
        if (config->count() > 0) alert_file = parse_monitor_file(read_text_file(opts->config), opts->config);
        const std::optional<AlertConfig> alerting =
            alert_config_of(opts->alerts, session.dir(), alert_file ? &*alert_file : nullptr);
        std::optional<AlertCenter> alerts;
        auto alert_on = [&alerts](const CheckOutcome &o) {
            if (o.ok && alerts)
                alerts->observe(o.id, o.name, o.status, o.latency_ms,
                                static_cast<int64_t>(std::time(nullptr)), ResultOrigin::checked, o.reason,
                                o.reason_text);
        };
        if (opts->once) {
            const std::vector<MonitorInfo> monitors = read_monitor_table(session);
            if (monitors.empty()) {
                fmt::print(stderr, "No monitors to run. Add one with: uptimectl add NAME TYPE TARGET\n");
                return;
            }
            if (alerting) alerts.emplace(*alerting, session.dir(), monitors);
            // Each monitor's latest result, read back after the final save. A
            // monitor's checks run one after another, so its latest heartbeat is
            // no older than the report of the result before it.
            std::mutex latest_mutex;
            std::vector<std::optional<RecordedBeat>> latest(monitors.size());
            std::vector<int64_t> reported(monitors.size(), static_cast<int64_t>(std::time(nullptr)));
            auto note_result = [&](const CheckOutcome &o) {
                if (!o.ok) return;
                std::lock_guard lock(latest_mutex);
                latest[o.index] = RecordedBeat{monitors[o.index].id, o.status, reported[o.index], false};
                reported[o.index] = static_cast<int64_t>(std::time(nullptr));
                alert_on(o);
            };
            // A single round's lines are its report: all of them unless --log says otherwise.
            loop = monitor_until_stopped(stop, monitors, true, opts->threads, note_result, {}, nullptr,
                                         log->count() > 0 ? opts->log : ResultLog::results);
            for (const auto &beat : latest)
                if (beat) recorded.push_back(*beat);
            // A single round's notices get a short while to go out; whatever
            // is left waits in the state file for the next run.
            if (alerts && !loop.interrupted) alerts->drain(std::chrono::seconds(10));
            alerts.reset();
        } else {
            {
                LoopHandle handle;
                DaemonHost daemon(session, config->count() > 0 ? std::optional(opts->config) : std::nullopt,
                                  handle);
                const std::vector<MonitorInfo> monitors = read_monitor_table(session);
                if (alerting) alerts.emplace(*alerting, session.dir(), monitors);
                std::optional<DaemonHost::AlertsAttached> attached;
                if (alerts)
                    attached.emplace(daemon, *alerts, [opts, dir = session.dir()](const MonitorFile &file) {
                        return *alert_config_of(opts->alerts, dir, &file, true);
                    });
                if (monitors.empty())
                    fmt::print(stderr,
                               "No monitors yet; checking each one added (uptimectl add NAME TYPE TARGET)\n");
                loop = monitor_until_stopped(stop, monitors, false, opts->threads, alert_on, {}, &handle,
                                             opts->log);
                attached.reset();
                alerts.reset();
            }
            // The table may have changed through the daemon, and results came
            // from its commands too: what must be read back is each monitor's
            // newest heartbeat as the engine holds it now.
            for (const MonitorInfo &m : read_monitors()) {
                const std::vector<HeartbeatInfo> newest = read_heartbeats(m.id, 1);
                if (!newest.empty())
                    recorded.push_back(
                        {m.id, static_cast<int32_t>(newest.back().status), newest.back().time, true});
            }
        }
        confirm_heartbeats_saved(session, recorded);
        if (loop.output_closed && loop.output_error != EPIPE)
            throw Failure(std::string("cannot write standard output: ") + std::strerror(loop.output_error));
        if (!opts->once) return;
        if (loop.interrupted) throw Failure("interrupted before every monitor was checked");
        if (loop.check_failed) throw Failure("the engine refused a check (see the ERROR lines)");
        global.result.monitor_not_up = loop.not_up;
    });
}

}  // namespace uptimectl
