// apply (make the monitors match a monitors file, or show the plan),
// export (the monitors as such a file), check-config (validate one without
// a storage directory) and reload (a daemon applies its own file again).
#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <system_error>

#include "cli/across_shards.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/loop_setup.h"
#include "control/control_client.h"
#include "monitors_file/export_file.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/partition.h"
#include "monitors_file/plan.h"
#include "output/text.h"
#include "session/engine_config_file.h"
#include "session/engine_files.h"
#include "session/engine_session.h"
#include "session/heartbeat_reader.h"
#include "session/readback.h"
#include "session/shards.h"
#include "session/stored_table.h"
#include "session/view_parser.h"

namespace uptimectl {

namespace {

void print_lines(const std::string &output) {
    for (std::size_t start = 0; start < output.size();) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        fmt::print("{}\n", escape_for_terminal(std::string_view(output).substr(start, end - start)));
        start = end + 1;
    }
}

// The plan of a dry run with no daemon, from the files alone: it takes no
// lock and starts no engine, either of which would write to the directory.
std::string dry_run_from_files(const MonitorFile &file, const std::string &dir) {
    const StoredTable stored = read_stored_table(dir);
    if (stored.present && !stored.readable)
        throw Failure(fmt::format("cannot read '{}/monitors.json' as a monitor table", dir));
    std::vector<MonitorInfo> table;
    for (const StoredMonitor &m : stored.monitors) table.push_back(stored_monitor_info(m));
    const Plan plan = make_plan(file, table, read_webhook_url(dir), [&dir](const std::string &id) {
        std::vector<HeartbeatInfo> beats;
        for (const StoredHeartbeat &h : read_heartbeat_file(heartbeat_file_path(dir, id)).ring)
            beats.push_back({h.time, h.status, h.latency_ms});
        return beats;
    });
    std::string lines;
    for (const std::string &line : describe_plan(plan)) lines += line + "\n";
    return lines;
}

}  // namespace

namespace {

// The sum of each shard's closing count, "A added, D deleted, C changed,
// U unchanged", as one line of the same form; the other lines as they come,
// a webhook's change once.
std::string merge_outputs(const std::vector<std::string> &outputs, bool counted) {
    std::string out;
    std::set<std::string> once;
    long sums[4] = {0, 0, 0, 0};
    for (const std::string &output : outputs) {
        for (std::size_t start = 0; start < output.size();) {
            const std::size_t end = std::min(output.find('\n', start), output.size());
            const std::string line = output.substr(start, end - start);
            start = end + 1;
            long a = 0, d = 0, c = 0, u = 0;
            char tail = 0;
            if (counted && std::sscanf(line.c_str(), "%ld added, %ld deleted, %ld changed, %ld unchanged%c",
                                       &a, &d, &c, &u, &tail) == 4) {
                sums[0] += a, sums[1] += d, sums[2] += c, sums[3] += u;
                continue;
            }
            if (line.find("engine webhook") != std::string::npos && !once.insert(line).second) continue;
            out += line + "\n";
        }
    }
    if (counted)
        out += fmt::format("{} added, {} deleted, {} changed, {} unchanged\n", sums[0], sums[1], sums[2],
                           sums[3]);
    return out;
}

// apply on a directory of shards, or of a file larger than one engine's
// table where no daemon runs: each shard applies the part of the file that
// place_file gives it, shard 0 first.
void apply_to_shards(const ApplyOptions &opts, const GlobalOptions &global, const MonitorFile &file,
                     const std::function<JsonBuilder()> &make_args) {
    const std::vector<std::vector<std::string>> names = place_file(global.dir, file);
    if (names.size() > 1 && !opts.dry_run) make_shards_parent(global.dir);
    std::vector<std::string> outputs;
    for (std::size_t shard = 0; shard < names.size(); ++shard) {
        GlobalOptions at = global;
        at.dir = shard_dir(global.dir, shard);
        JsonBuilder args = make_args();
        args.set_texts("names", names[shard]);
        if (!opts.dry_run) {
            outputs.push_back(perform(at, "apply", args).string_of("output"));
        } else if (const std::optional<Answer> answer = ask_daemon(at, "apply", args)) {
            outputs.push_back(answer->string_of("output"));
        } else {
            MonitorFile mine = file;
            narrow_to(mine, names[shard]);
            outputs.push_back(dry_run_from_files(mine, at.dir));
        }
    }
    print_lines(merge_outputs(outputs, !opts.dry_run));
}

}  // namespace

void run_apply(const ApplyOptions &opts, GlobalOptions &global) {
    // The whole file is read and checked before the directory is touched
    // (and again where the work runs, from the same text).
    const std::string text = read_text_file(opts.file);
    // A directory of one engine takes more monitors only when asked to
    // split into shards.
    const bool sharded = is_sharded(global.dir);
    const MonitorFile file =
        parse_monitor_file(text, opts.file, sharded || opts.shards ? MAX_SHARDED_MONITORS : MAX_MONITORS);
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(opts.file, ec);
    auto make_args = [&] {
        JsonBuilder args;
        args.set("text", text)
            .set("source", opts.file)
            .set("path", ec ? opts.file : path.string())  // the daemon compares it with the file it follows
            .set_bool("dry_run", opts.dry_run)
            .set_bool("until_reload", opts.until_reload);
        return args;
    };
    // A file larger than one engine's table makes shards where no daemon
    // runs; a daemon of one engine refuses it.
    if (sharded || (file.monitors.size() > MAX_MONITORS && !ControlClient::connect(global.dir).has_value()))
        return apply_to_shards(opts, global, file, make_args);
    const JsonBuilder args = make_args();
    if (!opts.dry_run) {
        print_lines(perform(global, "apply", args).string_of("output"));
    } else if (const std::optional<Answer> answer = ask_daemon(global, "apply", args)) {
        print_lines(answer->string_of("output"));
    } else {
        refuse_file_errors(engine_option_refusals(file), opts.file);
        print_lines(dry_run_from_files(file, global.dir));
    }
}

void add_apply_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ApplyOptions>();
    CLI::App *cmd = app.add_subcommand("apply", "Make the monitors match a TOML monitors file");
    cmd->add_option("FILE", opts->file, "The monitors file (see 'uptimectl export')")->required();
    cmd->add_flag("--dry-run", opts->dry_run,
                  "Print what would change, one line per monitor, and change nothing (writes no file)");
    cmd->add_flag("--shards", opts->shards,
                  "Take a file of more monitors than one engine's 128 into a directory without shards: "
                  "it becomes shard 0 of several (see 'run')");
    cmd->add_flag("--until-reload", opts->until_reload,
                  "Through a daemon that follows another monitors file: apply this one all the "
                  "same, until its next reload");
    cmd->callback([opts, &global] { run_apply(*opts, global); });
}

void run_check_config(const CheckConfigOptions &opts) {
    const std::optional<Partition> partition =
        opts.partition.empty() ? std::nullopt : parse_partition(opts.partition);
    const std::string text = read_text_file(opts.file);
    // A file of more monitors than one engine holds is for a sharded daemon.
    const MonitorFile file = parse_monitor_file(text, opts.file, MAX_SHARDED_MONITORS);
    refuse_file_errors(engine_option_refusals(file), opts.file);
    fmt::print("{}: {} monitor{}, valid\n", escape_for_terminal(opts.file), file.monitors.size(),
               file.monitors.size() == 1 ? "" : "s");
    if (!partition) return;
    const MonitorFile part = parse_monitor_file_part(text, opts.file, partition, MAX_SHARDED_MONITORS);
    fmt::print("partition {}/{}: {} monitor{}\n", partition->part, partition->count, part.monitors.size(),
               part.monitors.size() == 1 ? "" : "s");
    for (const FileMonitor &m : part.monitors) fmt::print("  {}\n", escape_for_terminal(m.name));
}

void add_check_config_command(CLI::App &app) {
    auto opts = std::make_shared<CheckConfigOptions>();
    CLI::App *cmd = app.add_subcommand(
        "check-config",
        "Check a monitors file and exit 0 when it is valid, 1 with FILE:LINE:COLUMN when not");
    cmd->add_option("FILE", opts->file, "The monitors file")->required();
    add_partition_option(cmd, opts->partition,
                         "K/N: check it as serve --partition K/N takes it, and list the monitors of part K");
    cmd->callback([opts] { run_check_config(*opts); });
}

void run_reload(GlobalOptions &global) {
    const std::optional<Answer> answer = ask_daemon(global, "reload", JsonBuilder());
    if (!answer) throw Failure(fmt::format("no daemon serves '{}': nothing to reload", global.dir));
    print_lines(answer->string_of("output"));
}

void add_reload_command(CLI::App &app, GlobalOptions &global) {
    app.add_subcommand("reload", "Make the daemon apply its monitors file again and wait for the outcome")
        ->callback([&global] { run_reload(global); });
}

void run_export(const ExportOptions &opts, GlobalOptions &global) {
    JsonBuilder args;
    args.set_bool("maintenance", opts.maintenance).set_bool("with_secrets", opts.with_secrets);
    // Line by line: a line end is the file's own, any other control is escaped.
    // Shard 0's file, with the monitor tables of every other shard after it.
    std::string text;
    for (const GlobalOptions &shard : every_shard(global)) {
        const std::string part = perform(shard, "export", args).string_of("text");
        if (text.empty()) {
            text = part;
            continue;
        }
        const std::size_t first = part.find("\n[[monitor]]\n");
        if (first == std::string::npos) continue;
        const std::size_t windows = part.find("\n[[maintenance]]\n", first);
        text += part.substr(first, windows == std::string::npos ? std::string::npos : windows + 1 - first);
    }
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        fmt::print("{}{}",
                   escape_for_terminal_keeping_backslashes(std::string_view(text).substr(start, end - start)),
                   end < text.size() ? "\n" : "");
        start = end + 1;
    }
}

void add_export_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ExportOptions>();
    CLI::App *cmd = app.add_subcommand("export", "Print the monitors as a TOML monitors file");
    cmd->add_flag("--maintenance", opts->maintenance,
                  "Write the maintenance windows added while running too, as [[maintenance]] tables");
    cmd->add_flag("--with-secrets", opts->with_secrets,
                  "Write the values of the monitors' request headers in clear (without it each is written "
                  "\"<secret>\", which apply reads as \"keep the stored value\")");
    cmd->callback([opts, &global] { run_export(*opts, global); });
}

}  // namespace uptimectl
