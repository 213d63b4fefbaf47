// The monitor table's commands: add, list and delete.
#include <fmt/format.h>
#include <yyjson.h>

#include <climits>
#include <ctime>
#include <map>
#include <memory>

#include "base/owners.h"
#include "cli/across_shards.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/request_checks.h"
#include "monitors_file/target.h"
#include "output/human_format.h"
#include "output/table.h"
#include "output/text.h"
#include "session/engine_session.h"
#include "session/readback.h"
#include "session/stored_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

std::string render_monitors(const std::vector<MonitorInfo> &monitors, bool colour) {
    const std::size_t id_width = short_id_width(monitors);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Table table(monitor_columns(
        {{"STATUS"}, {"LATENCY", Align::right}, {"LAST CHECK"}, {"UPTIME 90D", Align::right}, {"REASON"}}));
    for (const MonitorInfo &m : monitors) {
        const bool checked = m.last_check != 0 || m.status != STATUS_PENDING;
        table.add_row(monitor_cells(m, id_width,
                                    {{status_word(m.status), status_colour(m.status)},
                                     {format_latency(m.latency_ms, checked)},
                                     {format_relative_time(m.last_check, now)},
                                     {checked ? format_percent(m.uptime_90d) : "-"},
                                     {m.status != STATUS_UP ? m.reason_text : ""}}));
    }
    return table.render(colour);
}

}  // namespace

void refuse_unusable_target(int32_t type, const std::string &target) {
    if (auto problem = target_problem(type, target))
        usage_error(fmt::format("TARGET '{}': {}", target, *problem));
}

void run_add(const AddOptions &opts, GlobalOptions &global) {
    static const std::map<std::string, int32_t> types{
        {"HTTP", HTTP}, {"TCP_PORT", TCP_PORT}, {"DNS", DNS}, {"PING", PING}};
    refuse_unstorable("NAME", opts.name, MAX_NAME_BYTES);
    refuse_unstorable("TARGET", opts.target, MAX_TARGET_BYTES);
    refuse_unusable_target(types.at(opts.type), opts.target);  // before the directory is opened
    JsonBuilder args;
    args.set("name", opts.name)
        .set("type", int64_t{types.at(opts.type)})
        .set("target", opts.target)
        .set("interval", int64_t{opts.interval})
        .set("depends_on", fmt::format("{}", fmt::join(opts.depends_on, "\n")))
        .set_bool("until_reload", opts.until_reload);
    fmt::print("{}\n",
               escape_for_terminal(perform(shard_for_new(global, opts.name), "add", args).string_of("id")));
}

void add_add_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<AddOptions>();
    CLI::App *cmd = app.add_subcommand("add", "Add a monitor and print its id");
    cmd->add_option("NAME", opts->name, "Name shown in lists")->required();
    cmd->add_option("TYPE", opts->type, "HTTP, TCP_PORT, DNS or PING (any case)")
        ->required()
        ->transform(CLI::IsMember({"HTTP", "TCP_PORT", "DNS", "PING"}, CLI::ignore_case));
    cmd->add_option("TARGET", opts->target, "URL, host:port or host name")->required();
    cmd->add_option("--interval", opts->interval, "Seconds between checks in 'run'")
        ->capture_default_str()
        ->check(CLI::Range(1, INT_MAX));
    cmd->add_option("--depends-on", opts->depends_on,
                    "NAME of a monitor this one depends on: while it is down, this one's alert does not open "
                    "(repeatable; kept by the running daemon's alerts)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd->add_flag("--until-reload", opts->until_reload, UNTIL_RELOAD_HELP);
    cmd->callback([opts, &global] { run_add(*opts, global); });
}

namespace {

// Beneath the table: each monitor's dependencies and flapping, as the
// running alerts see them ("alerts" of the answer, by monitor id).
std::string alert_lines(const std::vector<MonitorInfo> &monitors, const std::string &notes) {
    ue::YyjsonDoc doc(yyjson_read(notes.data(), notes.size(), 0));
    yyjson_val *root = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "monitors") : nullptr;
    if (!yyjson_is_obj(root)) return {};
    auto names = [](yyjson_val *list) {
        std::vector<std::string> out;
        std::size_t i = 0, count = 0;
        yyjson_val *v = nullptr;
        yyjson_arr_foreach(list, i, count, v) if (yyjson_is_str(v)) out.emplace_back(yyjson_get_str(v));
        return out;
    };
    std::string out;
    for (const MonitorInfo &m : monitors) {
        yyjson_val *note = yyjson_obj_get(root, m.id.c_str());
        if (!yyjson_is_obj(note)) continue;
        std::vector<std::string> parts;
        const std::vector<std::string> parents = names(yyjson_obj_get(note, "depends_on"));
        const std::vector<std::string> down = names(yyjson_obj_get(note, "held_by"));
        if (!parents.empty()) parts.push_back(fmt::format("depends on {}", fmt::join(parents, ", ")));
        if (!down.empty() && m.status == 0)
            parts.push_back(
                fmt::format("down — {} {} down", fmt::join(down, ", "), down.size() == 1 ? "is" : "are"));
        if (yyjson_get_bool(yyjson_obj_get(note, "flapping"))) parts.push_back("flapping");
        if (yyjson_get_bool(yyjson_obj_get(note, "maintenance"))) parts.push_back("in maintenance");
        if (!parts.empty())
            out += escape_for_terminal(fmt::format("  {}: {}", m.name, fmt::join(parts, "; "))) + "\n";
    }
    return out.empty() ? out : "Alerts:\n" + out;
}

}  // namespace

void run_list(const ListOptions &opts, GlobalOptions &global) {
    // Every shard's table, one after another (a directory without shards
    // is its one shard).
    std::vector<std::string> views;
    std::vector<MonitorInfo> monitors;
    std::string hidden;  // why a view hides its table
    std::string alerts;
    for (const GlobalOptions &shard : every_shard(global)) {
        const Answer answer = perform(shard, "list", JsonBuilder());
        views.push_back(answer.string_of("view"));
        if (hidden.empty()) hidden = answer.string_of("hidden");
        if (alerts.empty()) alerts = answer.string_of("alerts");
        std::vector<MonitorInfo> listed = parse_monitors(views.back());
        yyjson_val *reasons = yyjson_obj_get(answer.result, "reasons");
        size_t idx, max;
        yyjson_val *item;
        yyjson_arr_foreach(reasons, idx, max, item) {
            for (MonitorInfo &m : listed)
                if (m.id == json_string(item, "id")) {
                    m.reason = json_string(item, "reason");
                    m.reason_text = json_string(item, "reason_text");
                }
        }
        monitors.insert(monitors.end(), listed.begin(), listed.end());
    }
    if (opts.json) {
        const std::string view = views.size() == 1 ? views.front() : join_json_arrays(views);
        fmt::print("{}\n", escape_for_terminal_keeping_backslashes(view));
        if (!hidden.empty()) throw Failure(hidden);
        return;
    }
    if (!hidden.empty()) throw Failure(hidden);
    if (monitors.empty()) {
        fmt::print("No monitors yet. Add one with: uptimectl add NAME TYPE TARGET\n");
        return;
    }
    fmt::print("{}", render_monitors(monitors, colour_enabled()));
    fmt::print("{}", alert_lines(monitors, alerts));
}

void add_list_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ListOptions>();
    CLI::App *cmd = app.add_subcommand("list", "List the monitors with their status and uptime");
    cmd->add_flag("--json", opts->json, "Print the engine's monitors view unchanged");
    cmd->callback([opts, &global] { run_list(*opts, global); });
}

void run_delete(const DeleteOptions &opts, GlobalOptions &global) {
    JsonBuilder args;
    args.set("id", opts.id).set_bool("keep_data", opts.keep_data).set_bool("until_reload", opts.until_reload);
    const Answer deleted = perform(shard_of_monitor(global, opts.id), "delete", args);
    const std::string name = deleted.string_of("name");
    const std::string full = deleted.string_of("id");
    if (name == full)  // found without the view
        fmt::print("Deleted {}\n", escape_for_terminal(full));
    else
        fmt::print("Deleted {} ({})\n", escape_for_terminal(name), escape_for_terminal(full));
}

void add_delete_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<DeleteOptions>();
    CLI::App *cmd = app.add_subcommand("delete", "Delete a monitor");
    cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP)->required();
    cmd->add_flag("--keep-data", opts->keep_data, "Keep the monitor's heartbeat file (data/ID/) on disk");
    cmd->add_flag("--until-reload", opts->until_reload, UNTIL_RELOAD_HELP);
    cmd->callback([opts, &global] { run_delete(*opts, global); });
}

}  // namespace uptimectl
