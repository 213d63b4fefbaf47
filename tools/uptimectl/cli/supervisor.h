// The daemon of a sharded directory (session/shards.h): one worker process
// per shard, each run's loop on its shard's engine (cli/shard_worker.cpp),
// and here what spans them all: where each monitor of the monitors file
// lives, the alerts over every result the workers report, and restarting a
// worker that died or stopped answering. While a shard's worker is down
// its monitors are stale: they keep their last known state, nothing judges
// them, and no alert opens for them.
#ifndef UPTIMECTL_CLI_SUPERVISOR_H
#define UPTIMECTL_CLI_SUPERVISOR_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/loop_setup.h"
#include "control/worker_channel.h"
#include "loop/stop_signal.h"
#include "session/view_parser.h"

namespace uptimectl {

// True when run or serve on `dir` with `options` runs shard workers: the
// directory has shards already, or --config names more monitors than one
// engine holds. Throws Failure for a monitors file with errors.
bool runs_shards(const std::string &dir, const LoopOptions &options);

// A monitor as the workers last told of it.
struct ShardedMonitor {
    MonitorInfo info;
    std::size_t shard = 0;
    bool stale = false;  // its worker is down or not yet started
};

class Supervisor {
public:
    // Places the monitors of --config among the shards and reads the
    // alerting settings; starts nothing. Throws Failure or a usage error.
    Supervisor(const GlobalOptions &global, const LoopOptions &options);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Starts the alerts, when a receiver is configured; `status_page`, when
    // not empty, is the page their notices link to.
    void start_alerts(const std::string &status_page = {});
    // The running alerts, or nullptr.
    const AlertCenter *alerts() const noexcept;
    // Called for every result a worker reports, on the supervisor's thread,
    // before the alerts see it. Set before run.
    void on_result(std::function<void(const WorkerResult &)> observer) { observer_ = std::move(observer); }
    // Starts every shard's worker and keeps them running until `stop` is
    // signalled, then stops each (its final save included) and returns.
    // on_signal, when set, runs as soon as the signal arrives. SIGHUP
    // places the file's monitors again and has each worker apply its part.
    // Throws Failure when a worker cannot be started at all.
    void run(StopSignal &stop, const std::function<void()> &on_signal = {});
    // Every monitor of every shard, by shard and then table order; any thread.
    std::vector<ShardedMonitor> monitors() const;
    // How many monitors the shards hold: those the file places, else those
    // the tables hold; any thread.
    std::size_t monitor_count() const;
    // Whether every worker is alive, or starting or waiting to start again
    // for no longer than a start may take (WORKER_START_DEADLINE), as the
    // supervisor last looked, a moment ago; any thread.
    bool healthy() const noexcept;
    // How many shards there are, and the directory of each.
    std::vector<std::string> shard_dirs() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::function<void(const WorkerResult &)> observer_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_SUPERVISOR_H
