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

#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/log_option.h"
#include "cli/loop_setup.h"
#include "cli/supervisor.h"
#include "loop/monitor_loop.h"
#include "session/engine_session.h"
#include "session/readback.h"
#include "session/shards.h"
#include "session/stored_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

namespace {

// run on a directory of several shards: a worker per shard.
void run_sharded(const RunOptions &opts, const GlobalOptions &global) {
    StopSignal stop(false);  // SIGHUP places the file's monitors again
    Supervisor supervisor(global, opts.loop);
    supervisor.start_alerts();
    supervisor.run(stop);
}

}  // namespace

void run_run(const RunOptions &opts, GlobalOptions &global) {
    if (opts.once && is_sharded(global.dir))
        refuse(
            fmt::format("'{}' has several shards: check them once with 'uptimectl check --all'", global.dir));
    if (!opts.once && runs_shards(global.dir, opts.loop)) return run_sharded(opts, global);
    LoopSetup setup(global, opts.loop, opts.once);  // SIGHUP reloads unless --once
    CommandSession &session = setup.session;
    LoopSummary loop;
    std::vector<RecordedBeat> recorded;
    if (opts.once) {
        const std::vector<MonitorInfo> monitors = read_monitor_table(session);
        if (monitors.empty()) {
            fmt::print(stderr, "No monitors to run. Add one with: uptimectl add NAME TYPE TARGET\n");
            return;
        }
        setup.start_alerts(monitors);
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
            setup.observe(o);
        };
        // A single round's lines are its report: all of them unless --log says otherwise.
        loop = monitor_until_stopped(setup.stop, monitors, true, opts.loop.threads, note_result, {}, nullptr,
                                     opts.log_given ? opts.loop.log : ResultLog::results);
        for (const auto &beat : latest)
            if (beat) recorded.push_back(*beat);
        // A single round's notices get a short while to go out; whatever
        // is left waits in the state file for the next run.
        if (setup.alerts() != nullptr && !loop.interrupted) setup.alerts()->drain(std::chrono::seconds(10));
        setup.end_alerts();
    } else {
        setup.start_daemon();
        const std::vector<MonitorInfo> monitors = read_monitor_table(session);
        setup.start_alerts(monitors);
        if (monitors.empty())
            fmt::print(stderr, "No monitors yet; checking each one added (uptimectl add NAME TYPE TARGET)\n");
        loop = monitor_until_stopped(
            setup.stop, monitors, false, opts.loop.threads,
            [&setup](const CheckOutcome &o) { setup.observe(o); }, {}, setup.handle(), opts.loop.log);
        setup.end_daemon();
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
    if (!opts.once) return;
    if (loop.interrupted) throw Failure("interrupted before every monitor was checked");
    if (loop.check_failed) throw Failure("the engine refused a check (see the ERROR lines)");
    global.result.monitor_not_up = loop.not_up;
}

void add_run_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<RunOptions>();
    CLI::App *cmd = app.add_subcommand("run", "Check every monitor on its interval until stopped");
    cmd->add_flag("--once", opts->once, "Check every monitor once, then exit");
    cmd->add_option("--threads", opts->loop.threads, threads_help("Worker threads"))
        ->check(CLI::Range(int64_t{1}, MAX_THREADS_OPTION));
    CLI::Option *config = cmd->add_option("--config", opts->loop.config,
                                          "Monitors file to apply at the start and on every SIGHUP");
    cmd->get_option("--once")->excludes(config);
    add_partition_option(cmd, opts->loop, config);
    CLI::Option *log = add_log_option(cmd, opts->loop.log);
    add_alert_options(cmd, opts->loop.alerts);
    cmd->callback([opts, config, log, &global] {
        opts->loop.has_config = config->count() > 0;
        opts->log_given = log->count() > 0;
        run_run(*opts, global);
    });
}

}  // namespace uptimectl
