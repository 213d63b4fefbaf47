// What serve over a sharded directory shows: every shard's monitors as its
// worker's engine gives them, asked for through the worker's control socket
// about once a second on a thread of the feed's own, so that a worker that
// is slow to answer holds up no page. The monitors of a worker that is down
// keep the last state known, marked stale.
#ifndef UPTIMECTL_CLI_SHARD_FEED_H
#define UPTIMECTL_CLI_SHARD_FEED_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/supervisor.h"
#include "session/view_parser.h"

namespace uptimectl {

class ShardFeed {
public:
    // Starts asking at once. The supervisor must outlive the feed.
    ShardFeed(const Supervisor &supervisor, GlobalOptions global);
    // Stops the asking thread (waiting for a question under way).
    ~ShardFeed();
    ShardFeed(const ShardFeed &) = delete;
    ShardFeed &operator=(const ShardFeed &) = delete;

    // Every monitor of every shard, by shard and then table order, each
    // with its reason, certificate and staleness; any thread.
    std::vector<MonitorInfo> monitors() const;
    // The engines' monitors views joined, a stale shard's as last read.
    std::string monitors_json() const;
    // One monitor's heartbeats view from its shard's worker; from its
    // heartbeats file (without reasons) while that worker is down; nothing
    // for an unknown id.
    std::optional<std::string> heartbeats(const std::string &id, int32_t limit, bool reasons) const;
    // The monitor's heartbeats file in its shard's directory.
    std::string history_path(const std::string &id) const;

private:
    struct Shard {
        std::string view = "[]";  // the engine's monitors view, as last read
        std::vector<MonitorInfo> monitors;
    };
    void follow();
    void refresh();
    // The shard holding `id` and whether it is stale; nothing when none does.
    std::optional<std::pair<std::size_t, bool>> shard_of(const std::string &id) const;

    const Supervisor &supervisor_;
    const GlobalOptions global_;
    mutable std::mutex mutex_;
    std::vector<Shard> shards_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;  // last: started once the rest is made
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_SHARD_FEED_H
