// A monitor's day counters and overview series kept from one read of its
// heartbeats file to the next. The engine patches the file in place after
// each check (slot, bucket, header), so the next read needs only the slots
// written since, the first bucket's slots when the ring dropped heartbeats
// of it, and the buckets: a few hundred bytes instead of the whole ring.
// What it holds is what bucket_series and the file's days give for the
// whole file at that moment, bucket for bucket.
#ifndef UPTIMECTL_SERVE_FOLLOWED_HISTORY_H
#define UPTIMECTL_SERVE_FOLLOWED_HISTORY_H

#include <cstdint>
#include <string>
#include <vector>

#include "serve/status_views.h"
#include "session/heartbeat_reader.h"

namespace uptimectl {

class FollowedHistory {
public:
    // Brings it up to the file at `path` now. The whole ring is read the
    // first time, after a rewrite (another inode), when the ring moved in a
    // way a patch after checks cannot (fewer heartbeats, a ring passed over
    // more than once, a time earlier than the newest held), when the series
    // changes its width, and while the ring is out of time order; otherwise
    // only what was written since. A missing or foreign file gives an empty
    // history. Never throws but std::bad_alloc.
    void update(const std::string &path);

    const std::vector<DayCounter> &days() const noexcept { return days_; }
    Series series() const { return series_of(buckets_, step_); }
    // Whether the last update read the whole ring.
    bool read_whole() const noexcept { return read_whole_; }

private:
    // The update from what is held; false when the whole must be read.
    bool follow(HeartbeatFile &file);
    void take_whole(HeartbeatFile &file);

    bool followable_ = false;  // a time-ordered ring, read whole once
    uint64_t device_ = 0, inode_ = 0;
    int32_t count_ = 0, head_ = 0;
    StoredHeartbeat newest_{};
    int64_t oldest_time_ = 0, step_ = 0;
    std::vector<SeriesBucket> buckets_;  // by index
    std::vector<DayCounter> days_;
    bool read_whole_ = false;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_FOLLOWED_HISTORY_H
