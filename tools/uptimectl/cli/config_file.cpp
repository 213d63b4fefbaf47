// apply (make the monitors match a monitors file, or show the plan) and
// export (the monitors as such a file).
#include <fmt/format.h>

#include <memory>

#include "cli/commands.h"
#include "config/export_file.h"
#include "config/monitor_file.h"
#include "config/plan.h"
#include "output/text.h"
#include "session/engine_config_file.h"
#include "session/engine_session.h"
#include "session/monitor_table.h"
#include "session/readback.h"
#include "session/view_parser.h"

namespace uptimectl {

void add_apply_command(CLI::App &app, GlobalOptions &global) {
    struct Options {
        std::string file;
        bool dry_run = false;
    };
    auto opts = std::make_shared<Options>();
    CLI::App *cmd = app.add_subcommand("apply", "Make the monitors match a TOML monitors file");
    cmd->add_option("FILE", opts->file, "The monitors file (see 'uptimectl export')")->required();
    cmd->add_flag("--dry-run", opts->dry_run,
                  "Print what would change, one line per monitor, and change nothing");
    cmd->callback([opts, &global] {
        // The whole file is read and checked before the directory is touched.
        const MonitorFile file = parse_monitor_file(read_text_file(opts->file), opts->file);
        CommandSession session(global);
        const Plan plan = make_plan(file, read_monitor_table(session), read_webhook_url(session.dir()));
        const std::vector<std::string> lines = opts->dry_run ? describe_plan(plan) : apply_plan(plan);
        if (!opts->dry_run) confirm_table_saved(session);
        for (const std::string &line : lines) fmt::print("{}\n", escape_for_terminal(line));
    });
}

void add_export_command(CLI::App &app, GlobalOptions &global) {
    CLI::App *cmd = app.add_subcommand("export", "Print the monitors as a TOML monitors file");
    cmd->callback([&global] {
        CommandSession session(global);
        fmt::print("{}", export_monitor_file(read_monitor_table(session), read_webhook_url(session.dir())));
    });
}

}  // namespace uptimectl
