// --log of run and serve: which results become lines on standard output.
#ifndef UPTIMECTL_CLI_LOG_OPTION_H
#define UPTIMECTL_CLI_LOG_OPTION_H

#include <CLI/CLI.hpp>

#include "loop/monitor_loop.h"

namespace uptimectl {

// Adds --log results|changes|none to a subcommand, storing into `log`,
// which starts as the default: every result when standard output is a
// terminal, only the changes when it is not or when the process runs under
// systemd (INVOCATION_ID or JOURNAL_STREAM set), where every line would be
// kept in a log. The option itself is returned.
CLI::Option *add_log_option(CLI::App *cmd, ResultLog &log);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_LOG_OPTION_H
