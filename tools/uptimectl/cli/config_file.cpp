// apply (make the monitors match a monitors file, or show the plan) and
// export (the monitors as such a file).
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "cli/commands.h"
#include "cli/daemon.h"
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
        // The whole file is read and checked before the directory is touched
        // (and again where the work runs, from the same text).
        const std::string text = read_text_file(opts->file);
        parse_monitor_file(text, opts->file);
        JsonBuilder args;
        args.set("text", text).set("source", opts->file).set_bool("dry_run", opts->dry_run);
        const std::string output = perform(global, "apply", args).string_of("output");
        for (std::size_t start = 0; start < output.size();) {
            const std::size_t end = std::min(output.find('\n', start), output.size());
            fmt::print("{}\n", escape_for_terminal(std::string_view(output).substr(start, end - start)));
            start = end + 1;
        }
    });
}

void add_export_command(CLI::App &app, GlobalOptions &global) {
    CLI::App *cmd = app.add_subcommand("export", "Print the monitors as a TOML monitors file");
    auto maintenance = std::make_shared<bool>(false);
    cmd->add_flag("--maintenance", *maintenance,
                  "Write the maintenance windows added while running too, as [[maintenance]] tables");
    cmd->callback([maintenance, &global] {
        // Line by line: a line end is the file's own, any other control is escaped.
        JsonBuilder args;
        args.set_bool("maintenance", *maintenance);
        const std::string text = perform(global, "export", args).string_of("text");
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            fmt::print(
                "{}{}",
                escape_for_terminal_keeping_backslashes(std::string_view(text).substr(start, end - start)),
                end < text.size() ? "\n" : "");
            start = end + 1;
        }
    });
}

}  // namespace uptimectl
