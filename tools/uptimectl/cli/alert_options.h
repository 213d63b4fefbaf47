// The alerting options that run and serve share, and the alert settings
// they make.
#ifndef UPTIMECTL_CLI_ALERT_OPTIONS_H
#define UPTIMECTL_CLI_ALERT_OPTIONS_H

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_center.h"
#include "monitors_file/monitor_file.h"

namespace uptimectl {

struct AlertOptions {
    std::vector<std::string> alertmanagers;
    std::vector<std::string> webhooks;
    std::vector<std::string> slack_webhooks;
    std::vector<std::string> headers;
    std::vector<std::string> labels;
    std::optional<int64_t> failures_before_alert;
    std::optional<int64_t> successes_before_resolve;
    std::string remind_every;
    std::string repost_every;
    bool no_resolved = false;
};

// Adds the --alert… options to a subcommand.
void add_alert_options(CLI::App *cmd, AlertOptions &options);

// The settings the options and the [alerting] table and monitor keys of
// `file` (when given) ask for, an option winning over the file; nothing when
// neither a file nor an option names a receiver. Options that tune alerting
// without any receiver are a usage error, unless `reloading` (a reloaded
// file may drop the receivers the options were checked with at the start).
// A bad option is a usage error naming it. `dir` is the storage directory
// (it must exist), part of the instance label.
std::optional<AlertConfig> alert_config_of(const AlertOptions &options, const std::string &dir,
                                           const MonitorFile *file = nullptr, bool reloading = false);

// The [[maintenance]] tables of `file` as the alerts take them, "file.N"
// for the N-th.
std::vector<MaintenanceWindow> windows_of(const MonitorFile &file);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_ALERT_OPTIONS_H
