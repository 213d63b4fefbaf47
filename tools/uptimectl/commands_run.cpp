// run: the monitoring loop. Every monitor is checked on its interval by a
// pool of workers, one line per result; SIGINT or SIGTERM lets the checks
// under way finish, saves the state and exits 0.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "commands.h"
#include "engine_session.h"
#include "human_format.h"
#include "monitor_loop.h"
#include "table.h"
#include "terminal.h"
#include "uptime_engine.h"
#include "views.h"

namespace uptimectl {
namespace {

// Caps the name column, so one long name does not push every line's status far to the right.
constexpr std::size_t NAME_WIDTH_LIMIT = 32;

// One result line: local time, name, status, latency and the flip, if any.
std::string result_line(const MonitorInfo &m, const CheckOutcome &o, std::size_t name_width, bool colour) {
    const std::string when = format_local_time(static_cast<int64_t>(std::time(nullptr)));
    std::string name = m.name;
    // Pads by columns on the terminal, not bytes, so names with wide or multi-byte characters line
    // up. At a width of 8, a name 5 columns wide gets 3 spaces; a longer name is left whole and
    // shifts its own line.
    if (display_width(name) < name_width) name += std::string(name_width - display_width(name), ' ');
    // A check that itself failed has no status or latency to show, so its line ends with the
    // error.
    if (!o.ok)
        return fmt::format("{}  {}  {}  {}\n", when, name, paint("ERROR", Colour::red, colour), o.error);
    const std::string word = status_word(o.status);
    // The padding goes outside the painted word, so colour codes do not count towards the 4
    // columns. A word of 2 letters gets 2 spaces; min stops the unsigned subtraction from wrapping
    // for words longer than 4.
    const std::string status = paint(word, status_colour(o.status), colour) +
                               std::string(4 - std::min<std::size_t>(4, word.size()), ' ');
    std::string line =
        fmt::format("{}  {}  {}  {:>10}", when, name, status, format_latency(o.latency_ms, true));
    const std::string flip = format_flip(o.previous_status, o.status);
    if (!flip.empty()) line += "  " + paint(flip, status_colour(o.status), colour);
    return line + "\n";
}

}  // namespace

// Registers the command; the work happens in the callback, which shares ownership of the options
// because it runs after this function returns.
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
        // Read once: the schedule, the name width and the result lines all rest on this list,
        // which stays unchanged during the run.
        const std::vector<MonitorInfo> monitors = read_monitors();
        if (monitors.empty()) {
            fmt::print(stderr, "No monitors to run. Add one with: uptimectl add NAME TYPE TARGET\n");
            return;
        }
        // Zero stands for an option not given, since the range check refuses it on the command
        // line.
        const unsigned threads = opts->threads != 0 ? opts->threads : default_thread_count(monitors.size());
        std::size_t name_width = 0;
        for (const MonitorInfo &m : monitors) name_width = std::max(name_width, display_width(m.name));
        name_width = std::min(name_width, NAME_WIDTH_LIMIT);
        const bool colour = colour_enabled();
        if (!opts->once)
            fmt::print(stderr, "Monitoring {} {} with {} {}; press Ctrl-C to stop\n", monitors.size(),
                       monitors.size() == 1 ? "monitor" : "monitors", threads,
                       threads == 1 ? "thread" : "threads");

        // Keeps lines whole when results come from several threads. Each line is built before the
        // lock is taken, so only the writing is serialised.
        std::mutex output;
        auto on_result = [&](const CheckOutcome &o) {
            // The index refers to the list the schedule was made from, so the two must keep the
            // same order.
            const std::string line = result_line(monitors[o.index], o, name_width, colour);
            std::lock_guard lock(output);
            std::fputs(line.c_str(), stdout);
            // Flushed per line, so a pipe or log file shows each result at once.
            std::fflush(stdout);
        };
        auto on_stopping = [](std::size_t in_flight) {
            if (in_flight > 0) fmt::print(stderr, "Stopping: waiting for {} check(s) under way\n", in_flight);
        };
        run_monitor_loop(stop, schedule_of(monitors), opts->once, threads, on_result, on_stopping);
        // Runs after the loop has returned and while the session is still open, so the results of
        // the last checks are in the saved state.
        check_engine(uptime_save_state());
    });
}

}  // namespace uptimectl
