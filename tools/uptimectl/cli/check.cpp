// check: one monitor, or all of them in parallel, checked once now; the
// results as a table, with a progress line on a terminal meanwhile.
#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/commands.h"
#include "loop/monitor_loop.h"
#include "output/human_format.h"
#include "output/table.h"
#include "output/terminal.h"
#include "session/engine_session.h"
#include "session/monitor_table.h"
#include "session/readback.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

std::string render_results(const std::vector<MonitorInfo> &monitors,
                           const std::vector<std::optional<CheckOutcome>> &outcomes, bool colour) {
    const std::size_t id_width = short_id_width(monitors);
    Table table(monitor_columns({{"STATUS"}, {"LATENCY", Align::right}, {"CHANGE"}}));
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!outcomes[i]) continue;  // interrupted before its turn
        const MonitorInfo &m = monitors[i];
        const CheckOutcome &o = *outcomes[i];
        Cell status =
            o.ok ? Cell{status_word(o.status), status_colour(o.status)} : Cell{"ERROR", Colour::red};
        table.add_row(monitor_cells(m, id_width,
                                    {status,
                                     {o.ok ? format_latency(o.latency_ms, true) : "-"},
                                     {o.ok ? format_flip(o.previous_status, o.status) : o.error}}));
    }
    return table.render(colour);
}

}  // namespace

void add_check_command(CLI::App &app, GlobalOptions &global) {
    struct Options {
        std::string id;
        bool all = false;
        unsigned threads = 0;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("check", "Check one monitor, or all of them in parallel, now");
    CLI::Option *id =
        cmd->add_option("ID", opts->id, "Monitor id or a unique prefix of at least 4 characters");
    cmd->add_flag("--all", opts->all, "Check every monitor")->excludes(id);
    cmd->add_option("--threads", opts->threads,
                    "Parallel checks with --all (default: one per monitor, up to 16)")
        ->check(CLI::Range(1, 256));
    cmd->callback([opts, &global] {
        if (!opts->all && opts->id.empty()) usage_error("give a monitor ID or --all");
        StopSignal stop;  // first: it outlives the final save
        CommandSession session(global);
        std::vector<MonitorInfo> monitors =
            opts->all ? read_monitor_table(session) : std::vector{find_monitor(session, opts->id)};
        if (monitors.empty()) {
            fmt::print("No monitors to check.\n");
            return;
        }

        const bool progress = monitors.size() > 1 && is_terminal(stderr);
        std::mutex mutex;
        std::vector<std::optional<CheckOutcome>> outcomes(monitors.size());
        std::size_t done = 0;
        auto on_result = [&](const CheckOutcome &o) {
            std::lock_guard lock(mutex);
            outcomes[o.index] = o;
            ++done;
            if (progress) fmt::print(stderr, "\rChecking {} monitors: {} done", monitors.size(), done);
        };
        if (progress) fmt::print(stderr, "Checking {} monitors: 0 done", monitors.size());
        const int64_t started = static_cast<int64_t>(std::time(nullptr));
        const unsigned threads = opts->threads != 0 ? opts->threads : default_thread_count(monitors.size());
        const LoopResult loop = run_monitor_loop(stop, monitors, true, threads, on_result, nullptr);
        if (progress) fmt::print(stderr, "\r\x1b[K");

        std::vector<RecordedBeat> recorded;
        for (std::size_t i = 0; i < monitors.size(); ++i) {
            if (!outcomes[i] || !outcomes[i]->ok) continue;
            recorded.push_back({monitors[i].id, outcomes[i]->status, started, false});
            if (outcomes[i]->status != STATUS_UP) global.result.monitor_not_up = true;
        }
        fmt::print("{}", render_results(monitors, outcomes, colour_enabled()));
        for (const auto &o : outcomes)
            if (o && !o->ok) throw Failure(o->error);
        if (loop.interrupted)
            throw Failure(fmt::format("interrupted after {} of {} checks", done, monitors.size()));
        confirm_heartbeats_saved(session, recorded);
    });
}

}  // namespace uptimectl
