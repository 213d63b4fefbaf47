// The subcommands of uptimectl. Each add_*_command registers one subcommand
// with its options on the application; its callback parses what CLI11 left
// to it, does the work, prints, and notes in the command's result what the
// exit status needs. main turns that, a Failure or a usage error into the
// exit status, in one place.
#ifndef UPTIMECTL_CLI_COMMANDS_H
#define UPTIMECTL_CLI_COMMANDS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "failure.h"
#include "session/engine_session.h"

namespace uptimectl {

// The exit statuses of every command.
enum ExitStatus : int {
    EXIT_DONE = 0,
    EXIT_FAILED = 1,  // the command failed (a Failure; its message on standard error)
    EXIT_USAGE = 2,   // the command line names no valid request
    EXIT_NOT_UP = 3,  // check, run --once: done, and a checked monitor is not up
};

// What a command that ran to its end found, beyond success.
struct CommandResult {
    bool monitor_not_up = false;  // a checked monitor is down or has another non-up status
};

// Options shared by every subcommand, and the selected command's result.
struct GlobalOptions {
    std::string dir = "./uptime-data";
    CommandResult result;
};

// A command line that names no valid request: exits with status 2 and the
// subcommand's usage.
[[noreturn]] inline void usage_error(const std::string &message) {
    throw CLI::ValidationError(message);
}

// A usage error for a target that the probe of `type` cannot use, saying
// what a valid one looks like (config/target.h); nothing otherwise.
void refuse_unusable_target(int32_t type, const std::string &target);

// The engine on the storage directory for one command: an EngineSession
// that, once the engine has started (and set aside what it could not
// load), names on standard error every file set aside there so far.
// Throws Failure as EngineSession does.
class CommandSession : public EngineSession {
public:
    explicit CommandSession(const GlobalOptions &global);
};

void add_add_command(CLI::App &app, GlobalOptions &global);
void add_list_command(CLI::App &app, GlobalOptions &global);
void add_delete_command(CLI::App &app, GlobalOptions &global);
void add_check_command(CLI::App &app, GlobalOptions &global);
void add_history_command(CLI::App &app, GlobalOptions &global);
void add_record_command(CLI::App &app, GlobalOptions &global);
void add_webhook_command(CLI::App &app, GlobalOptions &global);
void add_run_command(CLI::App &app, GlobalOptions &global);
void add_serve_command(CLI::App &app, GlobalOptions &global);
void add_apply_command(CLI::App &app, GlobalOptions &global);
void add_export_command(CLI::App &app, GlobalOptions &global);
void add_maintenance_command(CLI::App &app, GlobalOptions &global);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_COMMANDS_H
