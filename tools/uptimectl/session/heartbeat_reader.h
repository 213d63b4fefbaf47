// Reading a monitor's heartbeats.dat beside the running engine, for what its
// views do not give: the 90 day counters, and the ring without a view call.
// The engine keeps writing the file while serve reads it: a whole rewrite
// goes through a rename (an open descriptor keeps the old file), and after a
// check it patches the ring slot, the day bucket and then the header in
// place. The reader takes a snapshot that no such patch tore.
#ifndef UPTIMECTL_SESSION_HEARTBEAT_READER_H
#define UPTIMECTL_SESSION_HEARTBEAT_READER_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/heartbeat_layout.h"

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

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_HEARTBEAT_READER_H
