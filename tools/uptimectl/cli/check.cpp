// check: one monitor, or all of them in parallel, checked once now; the
// results as a table, with a progress line on a terminal meanwhile.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "base/json_doc.h"
#include "base/owners.h"
#include "cli/across_shards.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "control/protocol.h"
#include "output/human_format.h"
#include "output/table.h"
#include "output/terminal.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Pairs monitors[i] with outcomes[i], so both vectors must have the same length and order. The
// four cells added per row follow the order of the column headings; one moved without the other
// would land under the wrong title.
std::string render_results(const std::vector<MonitorInfo> &monitors,
                           const std::vector<std::optional<CheckOutcome>> &outcomes, bool colour) {
    // Taken over the whole list, so the ids of every row are cut to one width.
    const std::size_t id_width = short_id_width(monitors);
    Table table(monitor_columns({{"STATUS"}, {"LATENCY", Align::right}, {"REASON"}, {"CHANGE"}}));
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!outcomes[i]) continue;  // interrupted before its turn
        const MonitorInfo &m = monitors[i];
        const CheckOutcome &o = *outcomes[i];
        // A refused check has no usable status or latency: its row reads ERROR, "-", an empty
        // reason, and the engine's error under CHANGE. A check that ran fills REASON only when the
        // status is not up.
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
    // The document owns the array and each item added below, so it has to live until the text is
    // written.
    const ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *list = yyjson_mut_arr(doc.get());
    yyjson_mut_doc_set_root(doc.get(), list);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i]) continue;  // interrupted before its turn
        const CheckOutcome &o = *outcomes[i];
        yyjson_mut_val *item = yyjson_mut_arr_add_obj(doc.get(), list);
        ue::json_add_text(doc.get(), item, "id", monitors[i].id);
        ue::json_add_text(doc.get(), item, "name", monitors[i].name);
        // "ok" tells whether the check ran, not whether the monitor is up: a monitor found down
        // has ok true and a status, while a refused check has ok false and only an error.
        yyjson_mut_obj_add_bool(doc.get(), item, "ok", o.ok);
        if (o.ok) {
            yyjson_mut_obj_add_int(doc.get(), item, "status", o.status);
            yyjson_mut_obj_add_real(doc.get(), item, "latency_ms", o.latency_ms);
            ue::json_add_text(doc.get(), item, "reason", o.reason);
            ue::json_add_text(doc.get(), item, "reason_text", o.reason_text);
            yyjson_mut_obj_add_int(doc.get(), item, "previous_status", o.previous_status);
        } else {
            ue::json_add_text(doc.get(), item, "error", o.error);
        }
    }
    const std::optional<std::string> text = ue::json_text(doc.get(), YYJSON_WRITE_NOFLAG);
    if (!text) throw Failure("cannot write the results as JSON");
    return *text + "\n";
}

// With --json an empty result is still a JSON array, "[]", so the sentence for no monitors never
// reaches a program reading the output.
void print_results(const std::vector<MonitorInfo> &monitors,
                   const std::vector<std::optional<CheckOutcome>> &outcomes, bool json) {
    if (json)
        fmt::print("{}", results_json(monitors, outcomes));
    else if (monitors.empty())
        fmt::print("No monitors to check.\n");
    else
        fmt::print("{}", render_results(monitors, outcomes, colour_enabled()));
}

// Appends one monitor and one outcome per item of the answer, which keeps the two vectors in step
// when it is called again for the next shard. It also notes a monitor that is not up in the result
// the exit status is made from.
void take_outcomes(const Answer &answer, std::vector<MonitorInfo> &monitors,
                   std::vector<std::optional<CheckOutcome>> &outcomes, GlobalOptions &global) {
    const std::vector<MonitorInfo> listed = parse_monitors(answer.string_of("monitors"));
    yyjson_val *items = yyjson_obj_get(answer.result, "outcomes");
    size_t idx, max;
    yyjson_val *item;
    // A missing "outcomes" counts as an empty array here, and nothing is appended.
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
        // Matched by id, not by position, since the listed table need not hold a row for each
        // outcome.
        const auto row =
            std::find_if(listed.begin(), listed.end(), [&](const MonitorInfo &m) { return m.id == o.id; });
        MonitorInfo shown;
        shown.id = shown.name = o.id;  // a table the view hides shows ids only
        monitors.push_back(row != listed.end() ? *row : shown);
        // Only a check that ran counts here; a refused one ends the command as a Failure in
        // run_check. This has to read the outcome before the move below empties it.
        if (o.ok && o.status != STATUS_UP) global.result.monitor_not_up = true;
        outcomes.push_back(std::move(o));
    }
}

}  // namespace

// Asks each shard in turn, gathers the answers into one list, prints it, and only then throws, so
// a failed or interrupted run still shows the results it got.
void run_check(const CheckOptions &opts, GlobalOptions &global) {
    // CLI11 rejects an ID together with --all; having neither is left to this test.
    if (!opts.all && opts.id.empty()) usage_error("give a monitor ID or --all");
    JsonBuilder args;
    args.set("id", opts.id).set_bool("all", opts.all).set("threads", int64_t{opts.threads});
    // Through a daemon, the checks join its own under way. With --all, each
    // shard's in turn.
    const std::vector<GlobalOptions> shards =
        opts.all ? every_shard(global) : std::vector<GlobalOptions>{shard_of_monitor(global, opts.id)};
    std::vector<MonitorInfo> monitors;
    std::vector<std::optional<CheckOutcome>> outcomes;
    bool interrupted = false;
    int64_t total = 0;
    for (const GlobalOptions &shard : shards) {
        // An interrupt ends the whole command, not just the current shard. With answers of 128
        // outcomes of 128, then 20 of 50 interrupted, a third shard is not asked and the message
        // reads "interrupted after 148 of 178 checks".
        if (interrupted) break;
        // Progress depends on standard error, while the results go to standard output, so piping
        // the results does not turn it off.
        const Answer answer =
            perform(shard, "check", args, RunningHere{.stop_signal = true, .progress = is_terminal(stderr)});
        interrupted = yyjson_is_true(yyjson_obj_get(answer.result, "interrupted"));
        total += json_int(answer.result, "total", 0);
        // Passes `global`, not `shard`: the shards are copies, and a result noted in one would be
        // lost.
        take_outcomes(answer, monitors, outcomes, global);
    }
    print_results(monitors, outcomes, opts.json);
    // Each entry came from take_outcomes with a value, so it is read without a test. The first
    // error becomes the message, ahead of an interrupt.
    for (const auto &o : outcomes)
        if (!o->ok) throw Failure(o->error);
    if (interrupted) throw Failure(fmt::format("interrupted after {} of {} checks", outcomes.size(), total));
}

void add_check_command(CLI::App &app, GlobalOptions &global) {
    // Shared with the callback, which runs after this function has returned. `global` is captured
    // by reference and must outlive the parse.
    auto opts = std::make_shared<CheckOptions>();
    CLI::App *cmd = app.add_subcommand("check", "Check one monitor, or all of them in parallel, now");
    CLI::Option *id = cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP);
    cmd->add_flag("--all", opts->all, "Check every monitor")->excludes(id);
    // The range applies to a given value only, so 0 cannot be typed and keeps meaning the default.
    cmd->add_option("--threads", opts->threads, threads_help("Parallel checks with --all"))
        ->check(CLI::Range(int64_t{1}, MAX_THREADS_OPTION));
    cmd->add_flag("--json", opts->json,
                  "Print the results as a JSON array: id, name, ok, status, latency_ms, reason, reason_text, "
                  "previous_status or error per monitor");
    cmd->callback([opts, &global] { run_check(*opts, global); });
}

}  // namespace uptimectl
