// A monitor's heartbeats.dat (its layout in base/heartbeat_layout.h): the
// header and then the record's ring and daily buckets exactly as they lie in
// memory, little-endian.
//
// A check changes 53 of those bytes, so when the engine can be sure the file
// still holds what it wrote last, it writes just those into the file; a
// whole rewrite through a temporary file would send the full file and a
// rename to the device on every check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/heartbeat_layout.h"
#include "base/owners.h"
#include "base/robust.h"
#include "storage/file_stamp.h"
#include "storage/load_file.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {

using namespace heartbeat_layout;

static_assert(sizeof(Monitor::heartbeats) == BEAT_SIZE * RING_CAPACITY &&
                  sizeof(Monitor::daily_buckets) == BUCKET_SIZE * DAY_BUCKETS,
              "the history blocks have the file's sizes");
static_assert(HEARTBEAT_CAPACITY == RING_CAPACITY && DAILY_BUCKET_COUNT == DAY_BUCKETS,
              "the record holds the file's ring and buckets");
static_assert(sizeof(DatStamp::header) == HEADER_SIZE, "the stamp keeps a whole header");

void put_i32(unsigned char *header, std::size_t offset, int32_t value) noexcept {
    std::memcpy(header + offset, &value, sizeof value);
}

void clear_history(Monitor &monitor) noexcept {
    monitor.hb_count = 0;
    monitor.hb_head = 0;
    std::memset(monitor.heartbeats, 0, sizeof monitor.heartbeats);
    std::memset(monitor.daily_buckets, 0, sizeof monitor.daily_buckets);
}

void fill_header(unsigned char (&header)[HEADER_SIZE], const Monitor &monitor) noexcept {
    std::memcpy(header, MAGIC, sizeof MAGIC);
    put_i32(header, VERSION_OFFSET, FORMAT_VERSION);
    put_i32(header, COUNT_OFFSET, monitor.hb_count);
    put_i32(header, HEAD_OFFSET, monitor.hb_head);
    put_i32(header, CAPACITY_OFFSET, HEARTBEAT_CAPACITY);
}

// Writes only the bytes the latest result changed: its ring slot, its day
// bucket and then the header, which is what makes the result count. Done only
// when the file provably holds the record as it was just before that result
// (see update_stamped_in_place); false, with nothing or only part of the
// update written, in every other case, and then the caller rewrites the
// whole file.
bool update_in_place(Monitor &monitor) noexcept {
    if (monitor.hb_last_bucket < 0 || monitor.hb_last_bucket >= DAILY_BUCKET_COUNT) {
        monitor.dat_stamp.valid = 0;
        return false;
    }
    PathBuffer path;
    format_heartbeat_path(path, monitor.id);
    const int slot = (monitor.hb_head + HEARTBEAT_CAPACITY - 1) % HEARTBEAT_CAPACITY;
    const int bucket = monitor.hb_last_bucket;
    unsigned char header[HEADER_SIZE];
    fill_header(header, monitor);
    const PlacedBytes blocks[] = {
        {&monitor.heartbeats[slot], sizeof(Heartbeat),
         static_cast<off_t>(HEADER_SIZE + sizeof(Heartbeat) * static_cast<std::size_t>(slot))},
        {&monitor.daily_buckets[bucket], sizeof(DailyBucket),
         static_cast<off_t>(BUCKETS_OFFSET + sizeof(DailyBucket) * static_cast<std::size_t>(bucket))},
        {header, sizeof header, 0},
    };
    return update_stamped_in_place(path, monitor.dat_stamp, monitor.hb_recorded, blocks, 3, header);
}

}  // namespace

// Runs with s_mutex held. Each file goes out whole, in one vectored write
// straight from the record through a temporary file and a rename, and is not
// synced: a crash may lose the latest heartbeats but never tears a file.
// Failures are silent; they leave the stamp dropped, so the next write is
// whole again. The reasons follow the heartbeats (see reasons_file.cpp).
bool save_monitor_dat(Monitor &monitor) noexcept {
    const bool heartbeats = save_heartbeats_whole(monitor);
    return save_monitor_reasons(monitor) && heartbeats;
}

bool save_heartbeats_whole(Monitor &monitor) noexcept {
    PathBuffer path;
    format_heartbeat_path(path, monitor.id);

    unsigned char header[HEADER_SIZE];
    fill_header(header, monitor);
    const iovec parts[] = {
        {header, sizeof header},
        {monitor.heartbeats, sizeof monitor.heartbeats},
        {monitor.daily_buckets, sizeof monitor.daily_buckets},
    };
    return write_whole_stamped(monitor, path, parts, header, monitor.dat_stamp);
}

// Runs with s_mutex held, right after one result was recorded.
void save_monitor_dat_after_check(Monitor &monitor) noexcept {
    if (!update_in_place(monitor)) save_heartbeats_whole(monitor);
    save_monitor_reasons_after_check(monitor);
}

// Runs with s_mutex held, on a record whose history blocks hold anything:
// they end as the file gives them, zero where it gives nothing. A file that
// is missing or a directory leaves them zero; one that is not a
// regular file, cannot be read, is short in its header or has a header
// refused also leaves it so and is set aside. A file cut inside the ring or
// buckets gives what it holds, the rest staying zero; bytes past the layout
// are not read.
void load_monitor_dat(Monitor &monitor, int dir_fd) noexcept {
    OwnedFd fd = open_monitor_file(dir_fd, monitor.id, FILE_NAME);
    if (!fd) {
        clear_history(monitor);
        return;
    }
    unsigned char header[HEADER_SIZE];
    iovec parts[] = {
        {header, sizeof header},
        {monitor.heartbeats, sizeof monitor.heartbeats},
        {monitor.daily_buckets, sizeof monitor.daily_buckets},
    };
    ssize_t got = read_all(fd.get(), parts, 3);
    if (got < static_cast<ssize_t>(HEADER_SIZE) || !header_usable(header)) {
        clear_history(monitor);
        set_aside_monitor_file(monitor.id, FILE_NAME);
        return;
    }
    zero_unread(parts, 3, static_cast<std::size_t>(got));
    monitor.files_as_loaded = got == static_cast<ssize_t>(BUCKETS_OFFSET + sizeof monitor.daily_buckets);
    monitor.hb_count = header_field(header, COUNT_OFFSET);
    monitor.hb_head = header_field(header, HEAD_OFFSET);
}

}  // namespace ue
