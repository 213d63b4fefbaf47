// Reading a monitor's heartbeats.dat beside the running engine, for what its
// views do not give: the 90 day counters, and the ring without a view call.
// The engine keeps writing the file while serve reads it: a whole rewrite
// goes through a rename (an open descriptor keeps the old file), and after a
// check it patches the ring slot, the day bucket and then the header in
// place. The reader takes a snapshot that no such patch tore.
#ifndef UPTIMECTL_SESSION_HEARTBEAT_READER_H
#define UPTIMECTL_SESSION_HEARTBEAT_READER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/heartbeat_layout.h"
#include "base/owners.h"

namespace uptimectl {

// The file's layout is base/heartbeat_layout.h's.
using ue::heartbeat_layout::DAY_BUCKETS;
using ue::heartbeat_layout::RING_CAPACITY;

struct StoredHeartbeat {
    int64_t time = 0;
    uint8_t status = 0;  // the status code's low byte; 1 is up
    float latency_ms = 0.0f;
};

struct DayCounter {
    int64_t day = 0;  // Unix seconds / 86400
    uint32_t up = 0;
    uint32_t total = 0;  // never 0 in a list read from a file
};

struct StoredHistory {
    std::vector<StoredHeartbeat> ring;  // oldest first
    std::vector<DayCounter> days;       // the used buckets, by day, one per day
};

// <dir>/data/<id>/heartbeats.dat. An id holding '/' or NUL, or "." or "..",
// names no file of a monitor and gives an empty history.
std::string heartbeat_file_path(const std::string &dir, const std::string &id);

// The history in the file. A missing, short-headed or foreign file, or one
// whose header is out of range, gives an empty history; a file cut inside
// the ring or buckets gives what it holds. Never throws for the file's sake
// (only std::bad_alloc); never writes.
StoredHistory read_heartbeat_file(const std::string &path);

// The file opened for reads of its parts, for a reader that keeps what it
// read before and wants only what was written since: a few heartbeats and
// the day buckets instead of the whole ring. Every part read between taking
// the header and a header_held() that returns true belongs to one snapshot.
class HeartbeatFile {
public:
    // Opens the file and takes its header; !usable() when it cannot be
    // opened or its header is short or out of range.
    explicit HeartbeatFile(const std::string &path);
    bool usable() const noexcept { return usable_; }
    // The device and inode: a whole rewrite, which goes through a rename,
    // gives another.
    uint64_t device() const noexcept { return device_; }
    uint64_t inode() const noexcept { return inode_; }
    int32_t count() const noexcept { return count_; }
    int32_t head() const noexcept { return head_; }
    // The n heartbeats from the first-th oldest held on, oldest first; those
    // beyond the count or the file's end are left out.
    std::vector<StoredHeartbeat> beats(int32_t first, int32_t n) const;
    // The used day buckets, by day, as read_heartbeat_file gives them;
    // nothing when one is torn (its up above its total, a patch under way):
    // read again.
    std::optional<std::vector<DayCounter>> days() const;
    // Reads the header again: true when it is as taken, so the parts read
    // since belong to it; otherwise takes the new one (and usable() may
    // turn false), and the parts must be read again.
    bool header_held();

private:
    bool take_header();
    ue::OwnedFd fd_;
    bool usable_ = false;
    uint64_t device_ = 0, inode_ = 0;
    int32_t count_ = 0, head_ = 0;
    unsigned char header_[ue::heartbeat_layout::HEADER_SIZE] = {};
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_HEARTBEAT_READER_H
