// rebalance: pack the monitors of a sharded directory into as few shards as
// hold them (plan_rebalance), with the daemon stopped. A monitor moves with
// its id, its history and its reasons; one that a killed rebalance left in
// two shards is taken out of the one it was leaving.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "cli/across_shards.h"
#include "cli/commands.h"
#include "control/control_client.h"
#include "output/text.h"
#include "session/engine_files.h"
#include "session/shard_move.h"
#include "session/shards.h"

namespace uptimectl {

void run_rebalance(const RebalanceOptions &opts, GlobalOptions &global) {
    const std::vector<std::size_t> shards = existing_shards(global.dir);
    for (const std::size_t shard : shards)
        if (ControlClient::connect(shard_dir(global.dir, shard)))
            throw Failure(fmt::format("a daemon runs on '{}': stop it, rebalance, then start it again",
                                      shard_dir(global.dir, shard)));
    std::vector<std::unique_ptr<DirectoryLock>> locks;
    if (!opts.dry_run)
        for (const std::size_t shard : shards)
            locks.push_back(std::make_unique<DirectoryLock>(shard_dir(global.dir, shard)));
    std::vector<std::vector<StoredMonitor>> stored = stored_shards(global.dir);

    // A monitor in two shards is one whose move was cut short after its
    // destination, always the lower shard, had it whole.
    std::set<std::string> seen;
    for (std::size_t shard = 0; shard < stored.size(); ++shard) {
        std::vector<std::string> twice;
        std::erase_if(stored[shard], [&](const StoredMonitor &m) {
            if (seen.insert(m.id).second) return false;
            twice.push_back(m.id);
            return true;
        });
        if (twice.empty()) continue;
        fmt::print("{} {} monitor{} that a cut-short move left in shard {} too\n",
                   opts.dry_run ? "would drop" : "dropped", twice.size(), twice.size() == 1 ? "" : "s",
                   shard);
        if (!opts.dry_run) drop_monitors(shard_dir(global.dir, shard), twice);
    }

    std::vector<std::vector<std::string>> ids(stored.size());
    std::map<std::string, std::string> name_of;
    for (std::size_t shard = 0; shard < stored.size(); ++shard)
        for (const StoredMonitor &m : stored[shard]) {
            ids[shard].push_back(m.id);
            name_of[m.id] = m.name;
        }
    const std::vector<ShardMove> moves = plan_rebalance(ids);
    std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> batches;
    for (const ShardMove &m : moves) batches[{m.from, m.to}].push_back(m.name);
    for (const auto &[route, batch] : batches) {
        if (!opts.dry_run)
            move_monitors(shard_dir(global.dir, route.first), shard_dir(global.dir, route.second), batch);
        for (const std::string &id : batch)
            fmt::print("{} {} (id {}) from shard {} to shard {}\n", opts.dry_run ? "move" : "moved",
                       escape_for_terminal(name_of[id]), id, route.first, route.second);
    }
    std::vector<std::size_t> count(stored.size(), 0);
    for (std::size_t shard = 0; shard < stored.size(); ++shard) count[shard] = stored[shard].size();
    for (const ShardMove &m : moves) --count[m.from], ++count[m.to];
    std::size_t holding = 0;
    for (const std::size_t c : count) holding += c > 0 ? 1 : 0;
    fmt::print("{} monitor{} {}; {} of {} shards hold monitors\n", moves.size(), moves.size() == 1 ? "" : "s",
               opts.dry_run ? "to move" : "moved", holding, stored.size());
}

void add_rebalance_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<RebalanceOptions>();
    CLI::App *cmd = app.add_subcommand(
        "rebalance", "Move monitors out of the highest shards into the room below, with the daemon stopped");
    cmd->add_flag("--dry-run", opts->dry_run, "Print the moves and change nothing");
    cmd->callback([opts, &global] { run_rebalance(*opts, global); });
}

}  // namespace uptimectl
