// uptimectl: the command-line host of the uptime engine. Wires the
// subcommands into CLI11 and maps outcomes to exit statuses (ExitStatus in
// commands.h): a usage error is 2 (with the usage), a Refusal 2, a Failure
// 1 (its message on standard error, escaped for the terminal), a check that
// found a monitor not up 3.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include "cli/commands.h"
#include "cli/loop_setup.h"
#include "output/text.h"
#include "session/engine_files.h"

namespace uptimectl {

CommandSession::CommandSession(const GlobalOptions &global) : EngineSession(global.dir) {
    for (const std::string &path : set_aside_files(dir()))
        fmt::print(stderr, "uptimectl: note: '{}' is a file the engine could not load and set aside\n",
                   escape_for_terminal(path));
}

}  // namespace uptimectl

namespace {

using namespace uptimectl;

// The deepest subcommand the command line selected.
const CLI::App *selected(const CLI::App &app) {
    const CLI::App *current = &app;
    for (;;) {
        const auto subs = current->get_subcommands();
        if (subs.empty()) return current;
        current = subs.front();
    }
}

int usage_failure(const CLI::App &app, const CLI::ParseError &e) {
    const CLI::App *sub = selected(app);
    const std::string name = sub == &app ? app.get_name() : app.get_name() + " " + sub->get_name();
    std::string message = e.what();
    // A word that names no subcommand is left over as an extra argument.
    if (sub == &app && !app.remaining().empty())
        message = "unknown command '" + app.remaining().front() + "'";
    const std::string usage = CLI::Formatter().make_usage(sub, name);
    fmt::print(stderr, "uptimectl: {}\n{}Run '{} --help' for more.\n", escape_for_terminal(message), usage,
               name);
    return EXIT_USAGE;
}

// A message on standard error, each of its lines escaped: names and targets
// in it never reach the terminal as control sequences. A line after the
// first is indented, so that none passes for a line of its own (a
// daemon's message, or a name, cannot forge one).
int failure(std::string_view message, int status = EXIT_FAILED) {
    std::string out = "uptimectl: ";
    for (std::size_t start = 0;;) {
        const std::size_t end = message.find('\n', start);
        const std::string_view line = message.substr(start, end - start);
        if (start > 0 && !line.starts_with("  ")) out += "  ";
        out += escape_for_terminal(line);
        if (end == std::string_view::npos) break;
        out += '\n';
        start = end + 1;
    }
    std::fputs((out + "\n").c_str(), stderr);
    return status;
}

// Standard output that could not be written fails the command, except
// when its reader left (EPIPE): it chose to read no further. (Writes that
// failed earlier were reported where they failed.)
int flush_output(int status) {
    if (std::fflush(stdout) == 0 || errno == EPIPE) return status;
    return failure(std::string("cannot write standard output: ") + std::strerror(errno));
}

bool is_closed_pipe(const std::system_error &e) {
    return e.code() == std::errc::broken_pipe;
}

}  // namespace

int main(int argc, char **argv) {
    // Column widths follow the terminal's character set.
    std::setlocale(LC_CTYPE, "");
    // A reader that leaves (uptimectl run | head) is a failed write that the
    // commands handle, never the end of the process before its save.
    std::signal(SIGPIPE, SIG_IGN);

    GlobalOptions global;
    CLI::App app("Monitor HTTP, TCP, DNS and ping targets with the uptime engine", "uptimectl");
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", "uptimectl " UPTIMECTL_VERSION);
    app.add_option("--dir", global.dir, "Storage directory")
        ->envname("UPTIME_DIR")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &dir) {
                return dir.size() <= MAX_DIR_BYTES
                           ? std::string()
                           : fmt::format("the storage directory path has {} bytes; at most {} are kept",
                                         dir.size(), MAX_DIR_BYTES);
            },
            "PATH"));

    add_add_command(app, global);
    add_list_command(app, global);
    add_show_command(app, global);
    add_delete_command(app, global);
    add_check_command(app, global);
    add_history_command(app, global);
    add_record_command(app, global);
    add_webhook_command(app, global);
    add_run_command(app, global);
    add_serve_command(app, global);
    add_apply_command(app, global);
    add_export_command(app, global);
    add_reload_command(app, global);
    add_check_config_command(app);
    add_maintenance_command(app, global);
    add_rebalance_command(app, global);
    add_shard_worker_command(app, global);

    int status = EXIT_DONE;
    try {
        app.parse(argc, argv);
        status = global.result.monitor_not_up ? EXIT_NOT_UP : EXIT_DONE;
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        return usage_failure(app, e);
    } catch (const Refusal &e) {
        status = failure(e.what(), EXIT_USAGE);
    } catch (const Failure &e) {
        status = failure(e.what());
    } catch (const std::system_error &e) {
        // Output cut short by a reader that left: the work is done.
        status =
            is_closed_pipe(e) ? (global.result.monitor_not_up ? EXIT_NOT_UP : EXIT_DONE) : failure(e.what());
    } catch (const std::exception &e) {
        status = failure(e.what());
    }
    return flush_output(status);
}
