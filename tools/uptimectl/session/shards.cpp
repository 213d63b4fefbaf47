/*
 * Maps shard numbers to directories, finds the shards on disk, and decides which shard each
 * monitor belongs in. The two planners work on lists of names alone and touch no file; carrying
 * out their result is up to the caller. Both fill the lowest shard with room first, up to
 * SHARD_FILL.
 */
#include "session/shards.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace uptimectl {

std::string shard_dir(const std::string &dir, std::size_t shard) {
    if (shard == 0) return dir;
    return dir + "/shards/" + std::to_string(shard);
}

std::vector<std::size_t> existing_shards(const std::string &dir) {
    std::vector<std::size_t> out;
    std::error_code ec;
    // A missing shards directory only sets the error code, so the loop does not run and shard 0 is
    // the whole answer.
    std::filesystem::directory_iterator it(dir + "/shards", ec);
    for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::size_t shard = 0;
        const auto [ptr, why] = std::from_chars(name.data(), name.data() + name.size(), shard);
        // Only the plain spelling: "01" would be a second name of shard 1.
        if (why != std::errc() || ptr != name.data() + name.size() || shard == 0 || name[0] == '0') continue;
        std::error_code type_ec;
        // is_directory follows links, so a link to a directory has to be ruled out separately.
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
        out.push_back(shard);
    }
    std::sort(out.begin(), out.end());
    out.insert(out.begin(), 0);
    return out;
}

bool is_sharded(const std::string &dir) {
    return existing_shards(dir).size() > 1;
}

Placement place_monitors(const std::vector<std::vector<std::string>> &stored,
                         const std::vector<std::string> &wanted) {
    // The keys point into the strings of stored. emplace keeps the first entry, so a name held by
    // two shards belongs to the lower one.
    std::unordered_map<std::string_view, std::size_t> home;
    for (std::size_t shard = 0; shard < stored.size(); ++shard)
        for (const std::string &name : stored[shard]) home.emplace(name, shard);
    Placement out;
    out.shards = std::max<std::size_t>(stored.size(), 1);
    out.shard_of.assign(wanted.size(), 0);
    std::vector<std::size_t> count(out.shards, 0);
    std::vector<bool> placed(wanted.size(), false);
    // Monitors already stored keep their shard, even one above SHARD_FILL. They are all counted
    // before any new one is placed, and stored names that are no longer wanted take no room.
    for (std::size_t i = 0; i < wanted.size(); ++i)
        if (const auto found = home.find(wanted[i]); found != home.end()) {
            out.shard_of[i] = found->second;
            ++count[found->second];
            placed[i] = true;
        }
    std::size_t lowest = 0;  // every shard below it is full
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (placed[i]) continue;
        while (lowest < count.size() && count[lowest] >= SHARD_FILL) ++lowest;
        // With a fill of 3 and counts 3 and 1, three new monitors go to shards 1, 1 and a new
        // shard 2.
        if (lowest == count.size()) count.push_back(0);
        out.shard_of[i] = lowest;
        ++count[lowest];
    }
    out.shards = std::max(out.shards, count.size());
    return out;
}

std::vector<ShardMove> plan_rebalance(const std::vector<std::vector<std::string>> &stored) {
    std::vector<std::size_t> count;
    for (const auto &names : stored) count.push_back(names.size());
    std::vector<ShardMove> moves;
    for (std::size_t from = stored.size(); from-- > 1;) {
        if (stored[from].empty()) continue;
        std::size_t room = 0;
        // The min keeps an overfull shard at zero room; the unsigned subtraction would otherwise
        // wrap.
        for (std::size_t to = 0; to < from; ++to) room += SHARD_FILL - std::min(count[to], SHARD_FILL);
        // A shard is emptied completely or not at all. Enough room also means the search for a
        // target below stops before reaching this shard.
        if (room < stored[from].size()) break;
        std::size_t to = 0;
        // With a fill of 3 and sizes 2, 1 and 2, shard 2's last name goes to shard 0 and its first
        // to shard 1. Shard 1 then finds no room below it, and planning ends.
        for (std::size_t k = stored[from].size(); k-- > 0;) {
            while (count[to] >= SHARD_FILL) ++to;
            moves.push_back({stored[from][k], from, to});
            ++count[to];
        }
        count[from] = 0;
    }
    return moves;
}

}  // namespace uptimectl
