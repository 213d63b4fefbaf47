// Every read of a file goes through one HeartbeatFile and ends with its
// header read again: a header that moved means a patch landed meanwhile,
// and the update starts over from the new one.
#include "serve/followed_history.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace uptimectl {
namespace {

constexpr int UPDATE_TRIES = 8;

bool same_beat(const StoredHeartbeat &a, const StoredHeartbeat &b) noexcept {
    return a.time == b.time && a.status == b.status &&
           std::memcmp(&a.latency_ms, &b.latency_ms, sizeof a.latency_ms) == 0;
}

bool time_ordered(const std::vector<StoredHeartbeat> &ring) noexcept {
    return std::is_sorted(ring.begin(), ring.end(),
                          [](const StoredHeartbeat &a, const StoredHeartbeat &b) { return a.time < b.time; });
}

}  // namespace

void FollowedHistory::update(const std::string &path) {
    HeartbeatFile file(path);
    read_whole_ = false;
    if (followable_ && file.usable() && file.device() == device_ && file.inode() == inode_ && follow(file))
        return;
    read_whole_ = true;
    take_whole(file);
}

void FollowedHistory::take_whole(HeartbeatFile &file) {
    followable_ = false;
    buckets_.clear();
    days_.clear();
    count_ = head_ = 0;
    step_ = oldest_time_ = 0;
    newest_ = {};
    for (int attempt = 0; attempt < UPDATE_TRIES && file.usable(); ++attempt) {
        std::vector<StoredHeartbeat> ring = file.beats(0, file.count());
        std::optional<std::vector<DayCounter>> days = file.days();
        const bool last = attempt + 1 == UPDATE_TRIES;
        const bool held = file.header_held();
        if ((!held || !days) && !last) continue;
        // A last try torn all the same is kept, as a whole read keeps it,
        // and the next update reads the whole again.
        const bool whole = held && days && static_cast<int32_t>(ring.size()) == file.count();
        days_ = days ? std::move(*days) : std::vector<DayCounter>{};
        if (!ring.empty()) {
            const auto [lo, hi] = std::minmax_element(
                ring.begin(), ring.end(),
                [](const StoredHeartbeat &a, const StoredHeartbeat &b) { return a.time < b.time; });
            step_ = series_step(lo->time, hi->time);
            const std::vector<SeriesBucket> buckets = series_buckets(ring, step_);
            buckets_.assign(buckets.begin(), buckets.end());
            oldest_time_ = ring.front().time;
            newest_ = ring.back();
        }
        followable_ = whole && time_ordered(ring);
        device_ = file.device();
        inode_ = file.inode();
        count_ = file.count();
        head_ = file.head();
        return;
    }
}

bool FollowedHistory::follow(HeartbeatFile &file) {
    for (int attempt = 0; attempt < UPDATE_TRIES; ++attempt) {
        if (!file.usable()) return false;
        const int32_t count = file.count(), head = file.head();
        // The slots written since: the head moved on by one per heartbeat,
        // and the count grew by as many up to the ring's size.
        const int32_t added = (head - head_ + RING_CAPACITY) % RING_CAPACITY;
        if (count_ == 0 || count != std::min(count_ + added, RING_CAPACITY)) return false;
        // The newest heartbeat held must still be in its slot: a ring that
        // went round once or more since shows the head where it was, or
        // near, but that slot overwritten.
        const std::vector<StoredHeartbeat> beats = file.beats(count - added - 1, added + 1);
        if (static_cast<int32_t>(beats.size()) != added + 1 || !same_beat(beats.front(), newest_)) {
            if (file.header_held()) return false;
            continue;
        }
        std::vector<SeriesBucket> buckets = buckets_;
        int64_t oldest = oldest_time_;
        // The heartbeats the ring dropped were the oldest, and in a ring in
        // time order each bucket's are one stretch: whole buckets go, and
        // the first left is made again from the slots it keeps.
        int32_t dropped = std::max(0, count_ + added - RING_CAPACITY);
        std::size_t gone = 0;
        while (dropped > 0 && gone < buckets.size() && dropped >= buckets[gone].count)
            dropped -= buckets[gone++].count;
        buckets.erase(buckets.begin(), buckets.begin() + static_cast<std::ptrdiff_t>(gone));
        bool torn = false;
        if (count_ + added > RING_CAPACITY) {
            const int32_t kept = buckets.empty() || dropped == 0 ? 1 : buckets.front().count - dropped;
            const std::vector<StoredHeartbeat> first = file.beats(0, kept);
            if (first.empty() || static_cast<int32_t>(first.size()) != kept) {
                torn = true;
            } else {
                oldest = first.front().time;
                if (!buckets.empty() && dropped > 0) {
                    SeriesBucket remade;
                    remade.index = buckets.front().index;
                    for (const StoredHeartbeat &beat : first) add_to_bucket(remade, beat);
                    buckets.front() = remade;
                }
            }
        }
        StoredHeartbeat newest = newest_;
        for (std::size_t i = 1; i < beats.size() && !torn; ++i) {
            const StoredHeartbeat &beat = beats[i];
            // A clock set back: its buckets are no longer stretches of the ring.
            if (beat.time < newest.time) {
                if (file.header_held()) return false;
                torn = true;
                break;
            }
            newest = beat;
        }
        std::optional<std::vector<DayCounter>> days = file.days();
        if (torn || !days || !file.header_held()) continue;
        const int64_t step = series_step(oldest, newest.time);
        if (step != step_) return false;  // every bucket moves
        for (std::size_t i = 1; i < beats.size(); ++i) {
            const int64_t index = series_bucket_index(beats[i].time, step);
            if (buckets.empty() || buckets.back().index != index) buckets.push_back(SeriesBucket{index});
            add_to_bucket(buckets.back(), beats[i]);
        }
        buckets_ = std::move(buckets);
        days_ = std::move(*days);
        oldest_time_ = oldest;
        newest_ = newest;
        count_ = count;
        head_ = head;
        return true;
    }
    return false;
}

}  // namespace uptimectl
