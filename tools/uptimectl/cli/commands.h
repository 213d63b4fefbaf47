// The subcommands of uptimectl. Each add_*_command registers one subcommand
// with its options on the application; its callback runs the command.
#ifndef UPTIMECTL_CLI_COMMANDS_H
#define UPTIMECTL_CLI_COMMANDS_H

#include <CLI/CLI.hpp>
#include <string>

#include "failure.h"

namespace uptimectl {

// Options shared by every subcommand.
struct GlobalOptions {
    std::string dir = "./uptime-data";
};

// A command line that names no valid request: exits with status 2 and the
// subcommand's usage.
[[noreturn]] inline void usage_error(const std::string &message) {
    throw CLI::ValidationError(message);
}

void add_add_command(CLI::App &app, const GlobalOptions &global);
void add_list_command(CLI::App &app, const GlobalOptions &global);
void add_delete_command(CLI::App &app, const GlobalOptions &global);
void add_check_command(CLI::App &app, const GlobalOptions &global);
void add_history_command(CLI::App &app, const GlobalOptions &global);
void add_record_command(CLI::App &app, const GlobalOptions &global);
void add_webhook_command(CLI::App &app, const GlobalOptions &global);
void add_run_command(CLI::App &app, const GlobalOptions &global);
void add_serve_command(CLI::App &app, const GlobalOptions &global);
void add_apply_command(CLI::App &app, const GlobalOptions &global);
void add_export_command(CLI::App &app, const GlobalOptions &global);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_COMMANDS_H
