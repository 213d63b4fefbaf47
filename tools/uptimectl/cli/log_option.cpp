/*
 * Picks a default for the result lines from the environment and standard output, then registers
 * the option that can override it.
 */
#include "cli/log_option.h"

#include <cstdlib>
#include <map>
#include <string>

#include "output/terminal.h"

namespace uptimectl {
namespace {

// A variable that exists but is empty counts as not set.
bool is_set(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

ResultLog default_result_log() {
    if (is_set("INVOCATION_ID") || is_set("JOURNAL_STREAM") || !is_terminal(stdout))
        return ResultLog::changes;
    return ResultLog::results;
}

}  // namespace

CLI::Option *add_log_option(CLI::App *cmd, ResultLog &log) {
    // Stored before the parse, because CLI11 writes to `log` only when the option is given.
    log = default_result_log();
    const std::map<std::string, ResultLog> words = {
        {"results", ResultLog::results}, {"changes", ResultLog::changes}, {"none", ResultLog::none}};
    return cmd
        ->add_option("--log", log,
                     "Result lines: 'results' every one, 'changes' only flips and refused checks, 'none' "
                     "(default: results on a terminal, changes otherwise or under systemd)")
        ->transform(CLI::CheckedTransformer(words))
        ->option_text("results|changes|none");
}

}  // namespace uptimectl
