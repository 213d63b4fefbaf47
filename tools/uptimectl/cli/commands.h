// The subcommands of uptimectl. Each add_*_command registers one subcommand
// with its options on the application, into the command's options struct;
// its callback calls the command's run_* function, which checks what CLI11
// left to it, does the work, prints, and notes in the command's result what
// the exit status needs. main turns that, a Failure or a usage error into
// the exit status, in one place.
#ifndef UPTIMECTL_CLI_COMMANDS_H
#define UPTIMECTL_CLI_COMMANDS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "failure.h"
#include "loop/monitor_loop.h"
#include "session/engine_session.h"
#include "session/monitor_filter.h"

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

// The help of the ID argument of the commands that take one monitor.
inline constexpr const char *MONITOR_ARGUMENT_HELP =
    "Monitor id, a unique id prefix of at least 4 characters, or the monitor's exact name";

// The most --threads takes.
inline constexpr int64_t MAX_THREADS_OPTION = 256;

// The help of --threads: what the threads do, and their default.
inline std::string threads_help(const char *what) {
    return std::string(what) + " (default: one per monitor, up to " + std::to_string(MAX_CHECK_THREADS) + ")";
}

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
// what a valid one looks like (monitors_file/target.h); nothing otherwise.
void refuse_unusable_target(int32_t type, const std::string &target);
// "a,b,,c" -> {"a", "b", "", "c"}.
std::vector<std::string> split_commas(const std::string &text);
// A request that is well formed but cannot be done as asked (a name in
// use): exit status 2, as for a usage error, with the message alone; the
// usage would not tell what to change.
class Refusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void refuse(const std::string &message) {
    throw Refusal(message);
}

// The engine on the storage directory for one command: an EngineSession
// that, once the engine has started (and set aside what it could not
// load), names on standard error every file set aside there so far.
// Throws Failure as EngineSession does.
class CommandSession : public EngineSession {
public:
    explicit CommandSession(const GlobalOptions &global);
};

// The help of --until-reload, on each command a following daemon refuses.
inline constexpr const char *UNTIL_RELOAD_HELP =
    "Through a daemon that follows a monitors file: make the change all the same, until "
    "its next reload";

// Each command: its options as the command line gives them, the function
// that does its work with them, and the add_*_command that registers them.
// (run and serve are in loop_setup.h.)

struct AddOptions {
    std::string name;
    std::string type;  // HTTP, TCP_PORT, DNS or PING
    std::string target;
    int32_t interval = 60;
    std::vector<std::string> depends_on;  // names of monitors, kept by the running daemon's alerts
    bool until_reload = false;
    // The check options given, by option key: the texts of its flag, in order.
    std::map<std::string, std::vector<std::string>> option_texts;
    std::vector<std::string> headers;  // "Name: value"
};
void run_add(const AddOptions &options, GlobalOptions &global);
void add_add_command(CLI::App &app, GlobalOptions &global);

struct ListOptions {
    bool json = false;
    MonitorFilter filter;  // --filter and --down
};
void run_list(const ListOptions &options, GlobalOptions &global);
void add_list_command(CLI::App &app, GlobalOptions &global);

struct ShowOptions {
    std::string id;
    bool json = false;
};
void run_show(const ShowOptions &options, GlobalOptions &global);
void add_show_command(CLI::App &app, GlobalOptions &global);

struct DeleteOptions {
    std::string id;
    bool keep_data = false;
    bool until_reload = false;
};
void run_delete(const DeleteOptions &options, GlobalOptions &global);
void add_delete_command(CLI::App &app, GlobalOptions &global);

struct CheckOptions {
    std::string id;
    bool all = false;
    bool json = false;
    unsigned threads = 0;  // 0: the default pool size
};
void run_check(const CheckOptions &options, GlobalOptions &global);
void add_check_command(CLI::App &app, GlobalOptions &global);

struct HistoryOptions {
    std::string id;
    int32_t limit = 20;
    bool json = false;
};
void run_history(const HistoryOptions &options, GlobalOptions &global);
void add_history_command(CLI::App &app, GlobalOptions &global);

struct RecordOptions {
    std::string id;
    std::string status;
    int64_t time = 0;
    bool time_given = false;  // false: now
    double latency = 0.0;
    std::string reason;  // empty: the engine's "recorded by the host"
};
void run_record(const RecordOptions &options, GlobalOptions &global);
void add_record_command(CLI::App &app, GlobalOptions &global);

struct WebhookOptions {
    std::string url;
    bool url_given = false;  // set it; with neither this nor clear, show it
    bool clear = false;
    bool until_reload = false;
};
void run_webhook(const WebhookOptions &options, GlobalOptions &global);
void add_webhook_command(CLI::App &app, GlobalOptions &global);

void add_run_command(CLI::App &app, GlobalOptions &global);
void add_serve_command(CLI::App &app, GlobalOptions &global);

struct ApplyOptions {
    std::string file;
    bool dry_run = false;
    bool until_reload = false;
    bool shards = false;  // a file larger than one engine's table may split the directory
};
void run_apply(const ApplyOptions &options, GlobalOptions &global);
void add_apply_command(CLI::App &app, GlobalOptions &global);

struct ExportOptions {
    bool maintenance = false;   // the windows added while running too
    bool with_secrets = false;  // header values in clear
};
void run_export(const ExportOptions &options, GlobalOptions &global);
void add_export_command(CLI::App &app, GlobalOptions &global);

void run_reload(GlobalOptions &global);
void add_reload_command(CLI::App &app, GlobalOptions &global);

struct CheckConfigOptions {
    std::string file;
    std::string partition;  // K/N: list the monitors of that part
};
void run_check_config(const CheckConfigOptions &options);
void add_check_config_command(CLI::App &app);

struct RebalanceOptions {
    bool dry_run = false;
};
void run_rebalance(const RebalanceOptions &options, GlobalOptions &global);
void add_rebalance_command(CLI::App &app, GlobalOptions &global);

struct MaintenanceOptions {
    std::string mode;      // add, list or end
    std::string monitor;   // add: a monitor's name, or all
    std::string duration;  // add: such as 2h
    std::string reason;    // add
    std::string id;        // end: the window's
};
void run_maintenance(const MaintenanceOptions &options, GlobalOptions &global);
void add_maintenance_command(CLI::App &app, GlobalOptions &global);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_COMMANDS_H
