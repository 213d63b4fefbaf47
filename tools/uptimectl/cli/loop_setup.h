// What run and serve set up alike around the monitoring loop: the stop
// signal, the engine on the directory, the daemon that answers the other
// commands and follows --config, and the alerts the options and the file
// ask for, attached to the daemon so that its requests and reloads reach
// them.
#ifndef UPTIMECTL_CLI_LOOP_SETUP_H
#define UPTIMECTL_CLI_LOOP_SETUP_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alert_center.h"
#include "cli/alert_options.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "loop/monitor_loop.h"
#include "loop/stop_signal.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/partition.h"

namespace uptimectl {

// The options run and serve share.
struct LoopOptions {
    unsigned threads = 0;     // 0: the default pool size
    std::string config;       // the monitors file, when has_config
    bool has_config = false;  // --config was given
    std::string partition;    // --partition K/N, when given: only that part of --config
    AlertOptions alerts;
    ResultLog log = ResultLog::results;
    // A shard's worker: picks its part of each reading of the file.
    std::function<void(MonitorFile &)> narrow;
};

struct RunOptions {
    bool once = false;
    bool log_given = false;  // --log was given
    LoopOptions loop;
};
void run_run(const RunOptions &options, GlobalOptions &global);

struct ServeOptions {
    std::string listen = "127.0.0.1:8080";
    std::vector<std::string> labels;
    LoopOptions loop;
};
void run_serve(const ServeOptions &options, GlobalOptions &global);

// The monitoring loop of one shard of a sharded directory.
struct ShardWorkerOptions {
    LoopOptions loop;
};
void run_shard_worker(const ShardWorkerOptions &options, GlobalOptions &global);
void add_shard_worker_command(CLI::App &app, GlobalOptions &global);
// Adds --partition to `command`, read into `into`: a usage error unless it
// is K/N (parse_partition).
CLI::Option *add_partition_option(CLI::App *command, std::string &into, const std::string &help);
// Adds --partition, which needs `config`, to run or serve.
void add_partition_option(CLI::App *command, LoopOptions &options, CLI::Option *config);

class LoopSetup {
public:
    // Takes the stop signals (SIGHUP too when hangup_stops; otherwise it is
    // the daemon's reload), starts the engine, and reads the alerting part
    // of --config and the alert options: a file with errors or a bad option
    // ends the start here. Throws Failure, or a usage error.
    LoopSetup(const GlobalOptions &global, const LoopOptions &options, bool hangup_stops);
    ~LoopSetup();
    LoopSetup(const LoopSetup &) = delete;
    LoopSetup &operator=(const LoopSetup &) = delete;

    // Answers the control socket from here on and applies --config, at once
    // and on every SIGHUP. Throws Failure when the socket cannot be made.
    void start_daemon();
    // Starts the alerts, when a receiver is configured, knowing `monitors`;
    // with a daemon they follow its changes and reloads. `status_page`, when
    // not empty, is the page their notices link to.
    void start_alerts(const std::vector<MonitorInfo> &monitors, const std::string &status_page = {});
    // The running alerts, or nullptr.
    AlertCenter *alerts() noexcept { return alerts_ ? &*alerts_ : nullptr; }
    // Hands a checked result to the alerts, if any.
    void observe(const CheckOutcome &outcome);
    // The daemon's hold on the loop, or nullptr without a daemon.
    LoopHandle *handle() noexcept { return daemon_ ? &handle_ : nullptr; }
    // Ends the alerts (after the daemon's link to them).
    void end_alerts() noexcept;
    // Ends the alerts and then the daemon.
    void end_daemon() noexcept;

    StopSignal stop;  // first: it outlives the final save
    CommandSession session;

private:
    const LoopOptions &options_;
    std::optional<Partition> partition_;
    std::optional<MonitorFile> alert_file_;
    std::optional<AlertConfig> alerting_;
    LoopHandle handle_;
    std::optional<DaemonHost> daemon_;
    std::optional<AlertCenter> alerts_;
    std::optional<DaemonHost::AlertsAttached> attached_;  // ends before the alerts do
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_LOOP_SETUP_H
