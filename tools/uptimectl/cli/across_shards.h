// The commands on a directory of several shards (session/shards.h): a
// command about one monitor goes to the shard that holds it, a new monitor
// to the shard with room, and a command about every monitor to each shard
// in turn, whether a daemon runs there or not. On a directory without
// shards each of these is the directory itself.
#ifndef UPTIMECTL_CLI_ACROSS_SHARDS_H
#define UPTIMECTL_CLI_ACROSS_SHARDS_H

#include <string>
#include <vector>

#include "cli/commands.h"
#include "monitors_file/monitor_file.h"
#include "session/engine_files.h"

namespace uptimectl {

// Makes <dir> and <dir>/shards where they are missing, private like a
// storage directory whatever the umask. Throws Failure when it cannot.
void make_shards_parent(const std::string &dir);

// `global` aimed at the shard that holds the monitor `typed` names: a full
// id, a unique id prefix or an exact name over every shard's stored table.
// Throws Failure as resolve_monitor does for an unknown or ambiguous one.
GlobalOptions shard_of_monitor(const GlobalOptions &global, const std::string &typed);

// `global` aimed at the shard a new monitor named `name` goes to: the one
// that has that name already (which refuses it), else the lowest shard
// holding fewer than SHARD_FILL monitors, else a new one.
GlobalOptions shard_for_new(const GlobalOptions &global, const std::string &name);

// `global` aimed at each shard, shard 0 first.
std::vector<GlobalOptions> every_shard(const GlobalOptions &global);

// Each shard's monitors as its monitors.json lists them, by shard number
// (empty for a number with no shard). Throws Failure for a table that
// cannot be read.
std::vector<std::vector<StoredMonitor>> stored_shards(const std::string &dir);

// The names of the file's monitors that each shard of `dir` keeps, by
// shard number (place_monitors): where a stored monitor is (found by the
// file's id for it, else by its name) it stays.
std::vector<std::vector<std::string>> place_file(const std::string &dir, const MonitorFile &file);

// Keeps the file's monitors named in `names`.
void narrow_to(MonitorFile &file, const std::vector<std::string> &names);

// JSON array texts joined into one array text.
std::string join_json_arrays(const std::vector<std::string> &arrays);

}  // namespace uptimectl

#endif  // UPTIMECTL_CLI_ACROSS_SHARDS_H
