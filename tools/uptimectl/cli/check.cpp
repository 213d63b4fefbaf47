// check: one monitor, or all of them in parallel, checked once now; the
// results as a table, with a progress line on a terminal meanwhile.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/commands.h"
#include "cli/daemon.h"
#include "control/protocol.h"
#include "loop/monitor_loop.h"
#include "output/human_format.h"
#include "output/table.h"
#include "output/terminal.h"
#include "session/engine_session.h"
#include "session/monitor_table.h"
#include "session/owners.h"
#include "session/readback.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

std::string render_results(const std::vector<MonitorInfo> &monitors,
                           const std::vector<std::optional<CheckOutcome>> &outcomes, bool colour) {
    const std::size_t id_width = short_id_width(monitors);
    Table table(monitor_columns({{"STATUS"}, {"LATENCY", Align::right}, {"REASON"}, {"CHANGE"}}));
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!outcomes[i]) continue;  // interrupted before its turn
        const MonitorInfo &m = monitors[i];
        const CheckOutcome &o = *outcomes[i];
        Cell status =
            o.ok ? Cell{status_word(o.status), status_colour(o.status)} : Cell{"ERROR", Colour::red};
        table.add_row(monitor_cells(m, id_width,
                                    {status,
                                     {o.ok ? format_latency(o.latency_ms, true) : "-"},
                                     {o.ok && o.status != STATUS_UP ? o.reason_text : ""},
                                     {o.ok ? format_flip(o.previous_status, o.status) : o.error}}));
    }
    return table.render(colour);
}

// The results as a JSON array in the order checked: per monitor its id,
// name and ok, then status, latency_ms, reason, reason_text and
// previous_status, or the engine's error when it refused the check.
std::string results_json(const std::vector<MonitorInfo> &monitors,
                         const std::vector<std::optional<CheckOutcome>> &outcomes) {
    const JsonMutDoc doc = new_json_mut_doc();
    yyjson_mut_val *list = yyjson_mut_arr(doc.get());
    yyjson_mut_doc_set_root(doc.get(), list);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i]) continue;  // interrupted before its turn
        const CheckOutcome &o = *outcomes[i];
        yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc.get(), list);
        json_add_text(doc.get(), item, "id", monitors[i].id);
        json_add_text(doc.get(), item, "name", monitors[i].name);
        yyjson_mut_obj_add_bool(doc.get(), item, "ok", o.ok);
        if (o.ok) {
            yyjson_mut_obj_add_int(doc.get(), item, "status", o.status);
            yyjson_mut_obj_add_real(doc.get(), item, "latency_ms", o.latency_ms);
            json_add_text(doc.get(), item, "reason", o.reason);
            json_add_text(doc.get(), item, "reason_text", o.reason_text);
            yyjson_mut_obj_add_int(doc.get(), item, "previous_status", o.previous_status);
        } else {
            json_add_text(doc.get(), item, "error", o.error);
        }
    }
    const std::optional<std::string> text = json_text(doc.get(), YYJSON_WRITE_NOFLAG);
    if (!text) throw Failure("cannot write the results as JSON");
    return *text + "\n";
}

void print_results(const std::vector<MonitorInfo> &monitors,
                   const std::vector<std::optional<CheckOutcome>> &outcomes, bool json) {
    if (json)
        fmt::print("{}", results_json(monitors, outcomes));
    else if (monitors.empty())
        fmt::print("No monitors to check.\n");
    else
        fmt::print("{}", render_results(monitors, outcomes, colour_enabled()));
}

}  // namespace

void add_check_command(CLI::App &app, GlobalOptions &global) {
    struct Options {
        std::string id;
        bool all = false;
        bool json = false;
        unsigned threads = 0;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("check", "Check one monitor, or all of them in parallel, now");
    CLI::Option *id = cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP);
    cmd->add_flag("--all", opts->all, "Check every monitor")->excludes(id);
    cmd->add_option("--threads", opts->threads,
                    "Parallel checks with --all (default: one per monitor, up to 16)")
        ->check(CLI::Range(1, 256));
    cmd->add_flag("--json", opts->json,
                  "Print the results as a JSON array: id, name, ok, status, latency_ms, reason, reason_text, "
                  "previous_status or error per monitor");
    cmd->callback([opts, &global] {
        if (!opts->all && opts->id.empty()) usage_error("give a monitor ID or --all");
        JsonBuilder args;
        args.set("id", opts->id).set_bool("all", opts->all);
        if (const std::optional<Answer> answer = ask_daemon(global, "check", args)) {
            // The daemon checked them, joining its own checks under way.
            const std::vector<MonitorInfo> listed = parse_monitors(answer->string_of("monitors"));
            std::vector<MonitorInfo> monitors;
            std::vector<std::optional<CheckOutcome>> outcomes;
            yyjson_val *items = yyjson_obj_get(answer->result, "outcomes");
            size_t idx, max;
            yyjson_val *item;
            yyjson_arr_foreach(items, idx, max, item) {
                CheckOutcome o;
                o.id = json_string(item, "id");
                o.ok = yyjson_is_true(yyjson_obj_get(item, "ok"));
                o.status = static_cast<int32_t>(json_int(item, "status", 0));
                o.latency_ms = json_real(item, "latency_ms", 0.0);
                o.reason = json_string(item, "reason");
                o.reason_text = json_string(item, "reason_text");
                o.previous_status = json_int(item, "previous_status", STATUS_PENDING);
                o.error = json_string(item, "error");
                const auto row = std::find_if(listed.begin(), listed.end(),
                                              [&](const MonitorInfo &m) { return m.id == o.id; });
                MonitorInfo shown;
                shown.id = shown.name = o.id;  // a table the view hides shows ids only
                monitors.push_back(row != listed.end() ? *row : shown);
                if (o.ok && o.status != STATUS_UP) global.result.monitor_not_up = true;
                outcomes.push_back(std::move(o));
            }
            print_results(monitors, outcomes, opts->json);
            for (const auto &o : outcomes)
                if (!o->ok) throw Failure(o->error);
            return;
        }
        StopSignal stop;  // first: it outlives the final save
        CommandSession session(global);
        std::vector<MonitorInfo> monitors =
            opts->all ? read_monitor_table(session) : std::vector{find_monitor(session, opts->id)};
        if (monitors.empty()) {
            print_results(monitors, {}, opts->json);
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
        print_results(monitors, outcomes, opts->json);
        for (const auto &o : outcomes)
            if (o && !o->ok) throw Failure(o->error);
        if (loop.interrupted)
            throw Failure(fmt::format("interrupted after {} of {} checks", done, monitors.size()));
        confirm_heartbeats_saved(session, recorded);
    });
}

}  // namespace uptimectl
