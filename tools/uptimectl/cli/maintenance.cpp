// Maintenance windows through the daemon: its alerts keep them, in their
// state file, across reloads and restarts.
#include "cli/maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <random>

#include "alerts/alert_format.h"
#include "alerts/maintenance.h"
#include "cli/commands.h"
#include "monitors_file/duration.h"
#include "output/text.h"
#include "session/stored_table.h"
#include "session/view_parser.h"

namespace uptimectl {
namespace {

int64_t wall_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string new_window_id() {
    // One 32-bit value padded to eight hex digits, so 0x2a gives "w0000002a". The leading "w"
    // keeps added windows apart from those whose id starts with "file.", which the end mode
    // refuses.
    std::random_device random;
    return fmt::format("w{:08x}", random());
}

// The running alerts, locked; refused when none run.
AlertCenter &running_alerts(RequestContext &c, std::unique_lock<std::mutex> &lock) {
    // The lock is handed out through the caller's variable, so the returned reference may be used
    // only while that variable holds it. A command that runs without a daemon has no AlertLink and
    // goes straight to the refusal, as does a daemon whose center is not attached.
    if (c.alerts != nullptr) {
        lock = std::unique_lock<std::mutex>(c.alerts->mutex);
        if (c.alerts->center != nullptr) return *c.alerts->center;
    }
    refuse(
        "maintenance windows are kept by the alerts of a running 'run' or 'serve' with a receiver or "
        "--config; none runs on this directory");
}

std::string window_line(const MaintenanceWindow &w, int64_t now) {
    const std::string monitors =
        w.all ? std::string("all monitors") : fmt::format("{}", fmt::join(w.monitors, ", "));
    // No value means that the window does not cover `now`, which the line shows as "(not now)".
    const std::optional<int64_t> end = window_end(w, now);
    std::string line = fmt::format("{}  {}  {}  {}", w.id, monitors, window_text(w),
                                   end ? fmt::format("(now, until {})", rfc3339_utc(*end)) : "(not now)");
    if (!w.reason.empty()) line += "  " + w.reason;
    return line;
}

}  // namespace

// Works on the daemon's live windows in one of three modes: add, list or end. The lock taken at
// the top is held until the return, so the center cannot be detached midway. Even list is refused
// when no alerts run.
JsonBuilder maintenance_request(const Request &r, RequestContext &c) {
    JsonBuilder result;
    const std::string mode = r.string_arg("mode");
    std::unique_lock<std::mutex> lock;
    AlertCenter &alerts = running_alerts(c, lock);
    const int64_t now = wall_now();
    if (mode == "add") {
        MaintenanceWindow w;
        const std::string monitor = r.string_arg("monitor");
        if (monitor == "all") {
            w.all = true;
        } else {
            const std::vector<MonitorInfo> table = read_monitors();
            // The name must match a stored monitor exactly, so that a mistyped name is refused
            // instead of opening a window that covers nothing.
            if (std::none_of(table.begin(), table.end(),
                             [&](const MonitorInfo &m) { return m.name == monitor; }))
                refuse("--monitor: no monitor is named '" + monitor + "'");
            w.monitors.push_back(monitor);
        }
        w.id = new_window_id();
        w.reason = r.string_arg("reason");
        w.start = now;
        // "for" arrives in whole seconds: run_maintenance turns 2h into 7200, so the window ends
        // 7200 seconds after `now`.
        w.end = now + r.int_arg("for", 0);
        // The answer has to be filled in before add_window, because the window is moved away
        // there.
        result.set("id", w.id).set("line", window_line(w, now));
        alerts.add_window(std::move(w));
    } else if (mode == "list") {
        std::string text;
        for (const MaintenanceWindow &w : alerts.windows()) text += window_line(w, now) + "\n";
        result.set("text", text);
    } else if (mode == "end") {
        const std::string id = r.string_arg("id");
        // rfind with position 0 can match only at the start, which makes this a prefix test.
        if (id.rfind("file.", 0) == 0)
            refuse("window " + id + " is the monitors file's: remove it there and reload");
        if (!alerts.end_window(id)) refuse("no window added with id " + id);
        result.set("id", id);
    } else {
        refuse("unknown maintenance mode '" + mode + "'");
    }
    return result;
}

// Turns the live windows into the monitors file's form; without `added`, only those whose id
// starts with "file." are kept. The result is a copy, usable after the lock is released, and is
// empty when no alerts run. This takes the alerts mutex itself, so the caller must not already
// hold it.
std::vector<FileMaintenance> running_windows(RequestContext &c, bool added) {
    std::vector<FileMaintenance> out;
    if (c.alerts == nullptr) return out;
    const std::lock_guard lock(c.alerts->mutex);
    if (c.alerts->center == nullptr) return out;
    for (const MaintenanceWindow &w : c.alerts->center->windows()) {
        if (!added && w.id.rfind("file.", 0) != 0) continue;
        FileMaintenance f;
        f.all = w.all;
        for (const std::string &name : w.monitors) f.monitors.push_back({name, 0, 0});
        // An empty zone marks a window with a fixed start and end; one with a zone recurs by
        // weekday and minutes of the day.
        if (w.zone.empty()) {
            f.start = w.start;
            f.end = w.end;
        } else {
            f.every = RecurringSpan{w.weekday, w.start_minute, w.end_minute, w.zone};
        }
        f.reason = w.reason;
        out.push_back(std::move(f));
    }
    return out;
}

// Checks the duration in the command itself and leaves the other checks to maintenance_request.
// Its refusals come out of perform as exceptions, so the success lines are printed only when the
// request was carried out.
void run_maintenance(const MaintenanceOptions &opts, GlobalOptions &global) {
    JsonBuilder args;
    args.set("mode", opts.mode);
    if (opts.mode == "add") {
        const std::optional<int64_t> ms = parse_duration_ms(opts.duration);
        // The request carries whole seconds, so a remainder is refused, not rounded: 1500 ms
        // leaves 500 and fails, while 30m is 1800000 ms and is sent as 1800. Zero and negative
        // values fail the lower bound.
        if (!ms || *ms < 1000 || *ms % 1000 != 0)
            usage_error("--for: '" + opts.duration +
                        "' is not a duration of whole seconds, such as 30m or 2h");
        args.set("monitor", opts.monitor).set("for", *ms / 1000).set("reason", opts.reason);
        const Answer answer = perform(global, "maintenance", args);
        fmt::print("{}\n", escape_for_terminal(answer.string_of("line")));
    } else if (opts.mode == "list") {
        const std::string text = perform(global, "maintenance", args).string_of("text");
        if (text.empty()) fmt::print("No maintenance windows.\n");
        for (std::size_t start = 0; start < text.size();) {
            // Taking the minimum turns npos into the text's size, so a last line without a newline
            // is printed too. For "a\nb\n" the start goes 0, 2, 4 and the loop stops at the size,
            // with no blank line at the end.
            const std::size_t end = std::min(text.find('\n', start), text.size());
            fmt::print("{}\n", escape_for_terminal(std::string_view(text).substr(start, end - start)));
            start = end + 1;
        }
    } else {
        args.set("id", opts.id);
        perform(global, "maintenance", args);
        fmt::print("Ended {}\n", escape_for_terminal(opts.id));
    }
}

// Each subcommand gets its own options object with the mode already set, and its callback keeps
// that object alive until the parse runs it.
void add_maintenance_command(CLI::App &app, GlobalOptions &global) {
    CLI::App *cmd =
        app.add_subcommand("maintenance", "Quiet the alerts of monitors for a while, through the daemon");
    cmd->require_subcommand(1);
    auto add = std::make_shared<MaintenanceOptions>();
    add->mode = "add";
    CLI::App *add_cmd =
        cmd->add_subcommand("add", "Start a window now: checked and recorded, no alert opens or reminds");
    add_cmd->add_option("--monitor", add->monitor, "The monitor's name, or all")->required();
    add_cmd->add_option("--for", add->duration, "How long, e.g. 2h or 30m")->required();
    add_cmd->add_option("--reason", add->reason, "Said by list and in the Alertmanager silence");
    add_cmd->callback([add, &global] { run_maintenance(*add, global); });
    auto list = std::make_shared<MaintenanceOptions>();
    list->mode = "list";
    cmd->add_subcommand("list", "List the windows: the monitors file's and the added ones")
        ->callback([list, &global] { run_maintenance(*list, global); });
    auto end = std::make_shared<MaintenanceOptions>();
    end->mode = "end";
    CLI::App *end_cmd =
        cmd->add_subcommand("end", "End an added window now; its monitors are judged at once");
    end_cmd->add_option("ID", end->id, "The window's id, as list shows it")->required();
    end_cmd->callback([end, &global] { run_maintenance(*end, global); });
}

}  // namespace uptimectl
