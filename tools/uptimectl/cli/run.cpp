// run: the monitoring loop. Every monitor is checked on its interval by a
// pool of workers, one line per result; SIGINT or SIGTERM lets the checks
// under way finish, saves the state and exits 0.
#include <fmt/format.h>

#include <memory>

#include "cli/commands.h"
#include "loop/monitor_loop.h"
#include "session/engine_session.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {

void add_run_command(CLI::App &app, const GlobalOptions &global) {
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
        EngineSession session(global.dir);
        const std::vector<MonitorInfo> monitors = read_monitors();
        if (monitors.empty()) {
            fmt::print(stderr, "No monitors to run. Add one with: uptimectl add NAME TYPE TARGET\n");
            return;
        }
        monitor_until_stopped(stop, monitors, opts->once, opts->threads);
        check_engine(uptime_save_state());
    });
}

}  // namespace uptimectl
