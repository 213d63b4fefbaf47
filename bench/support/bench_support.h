// What the benchmark programs share: scratch directories, clocks and
// resource readings, the raw file write every baseline uses, and the engine
// "world" (a started engine with a given table) that a benchmark asks for
// and that stays up across benchmarks needing the same table.
#ifndef UPTIME_BENCH_SUPPORT_H
#define UPTIME_BENCH_SUPPORT_H

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/state.h"

namespace bench {

// A fresh directory under $TMPDIR (or /tmp); every one made is removed at exit.
std::string make_scratch_dir(const char *tag);
void make_dirs(const std::string &path);

double monotonic_ms();
// User + system CPU seconds of the whole process (getrusage).
double process_cpu_seconds();
// Resident set size of this process in KiB (VmRSS of /proc/self/status).
long resident_kib();
// Its peak (VmHWM), which writing 5 to /proc/self/clear_refs brings back to the present.
long peak_resident_kib();
// The q-quantile (0..1) of the samples; 0 with none. Reorders them.
double quantile(std::vector<double> &samples, double q);

// The least a careful writer does: temp file, one writev, fsync when asked,
// close, rename over path. Aborts the program on any failure, since a
// baseline that silently writes nothing would flatter the engine.
void write_and_rename(const std::string &path, const iovec *parts, int count, bool sync);
std::string read_whole_file(const std::string &path);

// The 24-byte header of a heartbeat file for the record.
struct DatHeader {
    char bytes[24];
};
DatHeader dat_header(const ue::Monitor &record);
// The record's heartbeat file as three parts straight from memory.
void dat_parts(const ue::Monitor &record, const DatHeader &header, iovec parts[3]);

// How much history each monitor of a world holds.
enum class History {
    empty,
    recent,  // 4096 heartbeats over the last 90 days: the uptime reads the daily buckets
    old,     // 4096 heartbeats from before the 90 days: the uptime falls back to the ring
};

// Records 4096 heartbeats (mostly up) through the public call, spread over
// the 89 days that end at `until`.
void fill_history(const char *id, int64_t until);

struct WorldSpec {
    int count = 0;
    int32_t type = 99;
    std::string target = "none";
    History history = History::empty;
    bool operator==(const WorldSpec &) const = default;
};

// Makes the engine run holding spec.count monitors (saved to disk): as it
// is, grown by the monitors missing, shrunk by deleting a few, or else
// started on a fresh directory. Returns the ids in table order.
const std::vector<std::string> &ensure_world(const WorldSpec &spec);
const std::string &world_dir();
// Stops the engine; the next ensure_world starts afresh.
void stop_world();

}  // namespace bench

#endif  // UPTIME_BENCH_SUPPORT_H
