// run: the monitoring loop. Every monitor is checked on its interval by a
// pool of workers, one line per result; SIGINT, SIGTERM, SIGHUP or a closed
// standard output lets the checks under way finish, saves the state and
// exits 0. With --once the exit status tells whether every monitor is up.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/commands.h"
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
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("run", "Check every monitor on its interval until stopped");
    cmd->add_flag("--once", opts->once, "Check every monitor once, then exit");
    cmd->add_option("--threads", opts->threads, "Worker threads (default: one per monitor, up to 16)")
        ->check(CLI::Range(1, 256));
    cmd->callback([opts, &global] {
        StopSignal stop;  // first: it outlives the final save
        CommandSession session(global);
        const std::vector<MonitorInfo> monitors = read_monitor_table(session);
        if (monitors.empty()) {
            fmt::print(stderr, "No monitors to run. Add one with: uptimectl add NAME TYPE TARGET\n");
            return;
        }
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
        };
        const LoopSummary loop =
            monitor_until_stopped(stop, monitors, opts->once, opts->threads, note_result);
        std::vector<RecordedBeat> recorded;
        for (const auto &beat : latest)
            if (beat) recorded.push_back(*beat);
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
