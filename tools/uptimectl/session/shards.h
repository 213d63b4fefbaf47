// A storage directory split into shards of at most SHARD_CAPACITY
// monitors, one engine each: the directory itself is shard 0, laid out as
// ever, and shard n > 0 is <dir>/shards/<n>/, a storage directory of its own
// that the commands open alone when no daemon runs. Where a monitor lives
// is chosen once and kept: a monitor's history stays in the shard that
// holds it, so the planners here move one only when asked to.
#ifndef UPTIMECTL_SESSION_SHARDS_H
#define UPTIMECTL_SESSION_SHARDS_H

#include <cstddef>
#include <string>
#include <vector>

namespace uptimectl {

// The most monitors one engine holds.
inline constexpr std::size_t SHARD_CAPACITY = 128;
// New monitors fill a shard up to this many, so that the monitors added to
// a shard's file later (or a few edits that add before they delete) rarely
// need a new shard.
inline constexpr std::size_t SHARD_FILL = 112;

// The storage directory of shard `shard` of `dir`.
std::string shard_dir(const std::string &dir, std::size_t shard);

// The shards of `dir` that exist, 0 always first, then each <dir>/shards/<n>
// that is a directory named by a number from 1 on, in order.
std::vector<std::size_t> existing_shards(const std::string &dir);

// True when `dir` has a shard beside shard 0.
bool is_sharded(const std::string &dir);

// Where each wanted monitor lives: one that a shard holds by name stays
// there; a new one goes to the lowest shard that holds fewer than
// SHARD_FILL of the monitors that stay or are placed there, a shard past
// the last one when none has room. `stored` gives each shard's names, by
// shard number (an empty list for a shard that does not exist).
struct Placement {
    std::vector<std::size_t> shard_of;  // by index in `wanted`
    std::size_t shards = 1;             // shards in use or present: the highest number + 1
};
Placement place_monitors(const std::vector<std::vector<std::string>> &stored,
                         const std::vector<std::string> &wanted);

// One monitor to move, by its name.
struct ShardMove {
    std::string name;
    std::size_t from = 0;
    std::size_t to = 0;
    bool operator==(const ShardMove &) const = default;
};

// The moves that empty the highest shards into the lower ones, each of
// those filled up to SHARD_FILL, lowest first: a shard is emptied whole or
// not at all (moving part of one would stop no worker), from the highest
// down until one does not fit in the room below it. A shard above
// SHARD_FILL takes nothing, and no move goes upward.
std::vector<ShardMove> plan_rebalance(const std::vector<std::vector<std::string>> &stored);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_SHARDS_H
