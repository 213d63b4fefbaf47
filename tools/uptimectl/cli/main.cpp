// uptimectl: the command-line host of the uptime engine. Wires the
// subcommands into CLI11 and maps outcomes to exit statuses: 0 done,
// 1 the command failed (the engine's message on standard error), 2 usage.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <exception>

#include "cli/commands.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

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
    fmt::print(stderr, "uptimectl: {}\n{}Run '{} --help' for more.\n", message, usage, name);
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    using namespace uptimectl;
    GlobalOptions global;
    CLI::App app("Monitor HTTP, TCP, DNS and ping targets with the uptime engine", "uptimectl");
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--dir", global.dir, "Storage directory")->envname("UPTIME_DIR")->capture_default_str();

    add_add_command(app, global);
    add_list_command(app, global);
    add_delete_command(app, global);
    add_check_command(app, global);
    add_history_command(app, global);
    add_record_command(app, global);
    add_webhook_command(app, global);
    add_run_command(app, global);
    add_serve_command(app, global);
    add_apply_command(app, global);
    add_export_command(app, global);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
        return usage_failure(app, e);
    } catch (const Failure &e) {
        fmt::print(stderr, "uptimectl: {}\n", e.what());
        return EXIT_FAILED;
    } catch (const std::exception &e) {
        fmt::print(stderr, "uptimectl: {}\n", e.what());
        return EXIT_FAILED;
    }
    return 0;
}
