/*
 * Chooses the shard directories a command works on by reading the stored monitor tables, and hands
 * back copies of the global options with dir pointed at them. Lookups for one monitor return the
 * options unchanged when there is a single shard. For a monitors file, stored_shards reads what is
 * where, place_file splits the file's names by shard, and narrow_to cuts a copy of the file down
 * to one shard's share. join_json_arrays merges the output of several shards into one array.
 * Nothing is cached, so each call reads the disk again.
 */
#include "cli/across_shards.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "session/engine_files.h"
#include "session/engine_session.h"
#include "session/id_resolve.h"
#include "session/shards.h"

namespace uptimectl {
namespace {

GlobalOptions aimed(const GlobalOptions &global, std::size_t shard) {
    GlobalOptions out = global;
    out.dir = shard_dir(global.dir, shard);
    return out;
}

}  // namespace

void make_shards_parent(const std::string &dir) {
    // The order matters, as mkdir makes one level only. EEXIST is accepted, so a directory made
    // meanwhile by another process does no harm.
    for (const std::string &path : {dir, dir + "/shards"})
        if (mkdir(path.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST)
            throw Failure(fmt::format("cannot create '{}': {}", path, std::strerror(errno)));
}

GlobalOptions shard_of_monitor(const GlobalOptions &global, const std::string &typed) {
    const std::vector<std::size_t> shards = existing_shards(global.dir);
    // With one shard there is nothing to choose, so typed is not looked up here and an unknown
    // name passes.
    if (shards.size() == 1) return global;
    std::vector<MonitorInfo> every;
    // Runs in step with every: home[i] is the shard that holds every[i].
    std::vector<std::size_t> home;
    for (const std::size_t shard : shards)
        for (const StoredMonitor &m : read_stored_table(shard_dir(global.dir, shard)).monitors) {
            MonitorInfo info;
            info.id = m.id;
            info.name = m.name;
            every.push_back(std::move(info));
            home.push_back(shard);
        }
    const MonitorInfo &found = resolve_monitor(every, typed);
    // The index comes from the address of found, so resolve_monitor must return a reference into
    // every, not to a copy.
    return aimed(global, home[static_cast<std::size_t>(&found - every.data())]);
}

GlobalOptions shard_for_new(const GlobalOptions &global, const std::string &name) {
    const std::vector<std::size_t> shards = existing_shards(global.dir);
    if (shards.size() == 1) return global;
    std::optional<std::size_t> room;
    // The loop goes on after a shard with room is found, because a later one may hold the name,
    // and that one wins. With shard 0 full, 1 with room and 2 holding the name, the result is
    // shard 2.
    for (const std::size_t shard : shards) {
        const StoredTable table = read_stored_table(shard_dir(global.dir, shard));
        for (const StoredMonitor &m : table.monitors)
            if (m.name == name) return aimed(global, shard);
        if (!room && table.monitors.size() < SHARD_FILL) room = shard;
    }
    if (room) return aimed(global, *room);
    make_shards_parent(global.dir);
    // The new number follows the last one listed, which relies on existing_shards giving them in
    // ascending order. Only the parent directories have been made at this point.
    return aimed(global, shards.back() + 1);
}

std::vector<GlobalOptions> every_shard(const GlobalOptions &global) {
    std::vector<GlobalOptions> out;
    for (const std::size_t shard : existing_shards(global.dir)) out.push_back(aimed(global, shard));
    return out;
}

// Each shard's monitors as its monitors.json lists them, by shard number
// (empty for a number with no shard).
std::vector<std::vector<StoredMonitor>> stored_shards(const std::string &dir) {
    std::vector<std::vector<StoredMonitor>> out;
    for (const std::size_t shard : existing_shards(dir)) {
        // The index is the shard number, so shards 0 and 3 give four lists with 1 and 2 empty.
        if (out.size() <= shard) out.resize(shard + 1);
        StoredTable table = read_stored_table(shard_dir(dir, shard));
        // A missing table is no error, but an unreadable one is: taken as empty, it would make
        // place_file treat its monitors as new.
        if (table.present && !table.readable)
            throw Failure(
                fmt::format("cannot read '{}/monitors.json' as a monitor table", shard_dir(dir, shard)));
        out[shard] = std::move(table.monitors);
    }
    return out;
}

// The names of the file's monitors that each shard keeps: where a stored
// monitor is (by the file's id for it, else by its name) it stays.
std::vector<std::vector<std::string>> place_file(const std::string &dir, const MonitorFile &file) {
    const std::vector<std::vector<StoredMonitor>> stored = stored_shards(dir);
    std::vector<std::vector<std::string>> names(stored.size());
    std::unordered_map<std::string, std::string> name_of_id;
    for (std::size_t s = 0; s < stored.size(); ++s)
        for (const StoredMonitor &m : stored[s]) {
            names[s].push_back(m.name);
            name_of_id.emplace(m.id, m.name);
        }
    std::vector<std::string> wanted;
    for (const FileMonitor &m : file.monitors) {
        const auto known = m.id ? name_of_id.find(*m.id) : name_of_id.end();
        // A match by id puts in the stored name, the one that names holds. A monitor stored as
        // "api" and called "web" in the file under the same id is placed as "api", so a rename
        // does not move it.
        wanted.push_back(known != name_of_id.end() ? known->second : m.name);
    }
    const Placement placement = place_monitors(names, wanted);
    std::vector<std::vector<std::string>> out(placement.shards);
    // shard_of follows the order of wanted, which is the file's. The file's own name goes out, not
    // the stored one, as narrow_to compares with that.
    for (std::size_t i = 0; i < file.monitors.size(); ++i)
        out[placement.shard_of[i]].push_back(file.monitors[i].name);
    return out;
}

void narrow_to(MonitorFile &file, const std::vector<std::string> &names) {
    const std::set<std::string_view> kept(names.begin(), names.end());
    std::erase_if(file.monitors, [&](const FileMonitor &m) { return kept.count(m.name) == 0; });
}

// Works on the text between the first '[' and the last ']' without parsing it: "[1,2]", "[ ]" and
// "[3]" give "[1,2,3]". Blank arrays are skipped so that no stray comma appears, and a text
// without brackets adds nothing.
std::string join_json_arrays(const std::vector<std::string> &arrays) {
    std::string out = "[";
    for (const std::string &text : arrays) {
        const std::size_t open = text.find('['), close = text.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close <= open) continue;
        const std::string_view inner = std::string_view(text).substr(open + 1, close - open - 1);
        if (inner.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
        if (out.size() > 1) out += ",";
        out += inner;
    }
    return out + "]";
}

}  // namespace uptimectl
