// A monitor's heartbeats.dat: a 24-byte header (magic "VLUPTIME", version,
// count, head, capacity) and then the record's ring and daily buckets exactly
// as they lie in memory, little-endian, 54712 bytes in all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/raii.h"
#include "storage/atomic_file.h"
#include "storage/fd_io.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {

constexpr char MAGIC[8] = {'V', 'L', 'U', 'P', 'T', 'I', 'M', 'E'};
constexpr int32_t FORMAT_VERSION = 1;
constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t VERSION_OFFSET = 8, COUNT_OFFSET = 12, HEAD_OFFSET = 16, CAPACITY_OFFSET = 20;

static_assert(sizeof(Monitor::heartbeats) == 53248 && sizeof(Monitor::daily_buckets) == 1440,
              "the history blocks have the file's sizes");

void put_i32(unsigned char *header, std::size_t offset, int32_t value) noexcept {
    std::memcpy(header + offset, &value, sizeof value);
}

int32_t get_i32(const unsigned char *header, std::size_t offset) noexcept {
    int32_t value;
    std::memcpy(&value, header + offset, sizeof value);
    return value;
}

// A header the loader takes: the magic, a capacity of 4096 and a count and
// head that lie inside the ring. The version is not looked at.
bool header_usable(const unsigned char *header) noexcept {
    if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0) return false;
    int32_t count = get_i32(header, COUNT_OFFSET);
    int32_t head = get_i32(header, HEAD_OFFSET);
    return get_i32(header, CAPACITY_OFFSET) == HEARTBEAT_CAPACITY && count >= 0 &&
           count <= HEARTBEAT_CAPACITY && head >= 0 && head < HEARTBEAT_CAPACITY;
}

void clear_history(Monitor &monitor) noexcept {
    monitor.hb_count = 0;
    monitor.hb_head = 0;
    std::memset(monitor.heartbeats, 0, sizeof monitor.heartbeats);
    std::memset(monitor.daily_buckets, 0, sizeof monitor.daily_buckets);
}

}  // namespace

// Runs with s_mutex held. The heartbeat file is rewritten after every check,
// so it goes out in one vectored write straight from the record, and is not
// synced: a crash may lose the last few heartbeats but never tears the file.
void save_monitor_dat(const Monitor &monitor) noexcept {
    PathBuffer path;
    format_monitor_dir_path(path, monitor.id);
    ensure_dir(path);
    format_heartbeat_path(path, monitor.id);

    unsigned char header[HEADER_SIZE];
    std::memcpy(header, MAGIC, sizeof MAGIC);
    put_i32(header, VERSION_OFFSET, FORMAT_VERSION);
    put_i32(header, COUNT_OFFSET, monitor.hb_count);
    put_i32(header, HEAD_OFFSET, monitor.hb_head);
    put_i32(header, CAPACITY_OFFSET, HEARTBEAT_CAPACITY);
    const iovec parts[] = {
        {header, sizeof header},
        {const_cast<Heartbeat *>(monitor.heartbeats), sizeof monitor.heartbeats},
        {const_cast<DailyBucket *>(monitor.daily_buckets), sizeof monitor.daily_buckets},
    };
    write_file_atomic(path, parts, 3, FileSync::none);
}

// Runs with s_mutex held, on a record whose history is still all zero. A
// file that is missing, short in its header or refused leaves it so; a file
// cut inside the ring or buckets gives what it holds, the rest staying zero.
void load_monitor_dat(Monitor &monitor) noexcept {
    PathBuffer path;
    format_heartbeat_path(path, monitor.id);
    OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    unsigned char header[HEADER_SIZE];
    iovec parts[] = {
        {header, sizeof header},
        {monitor.heartbeats, sizeof monitor.heartbeats},
        {monitor.daily_buckets, sizeof monitor.daily_buckets},
    };
    ssize_t got = read_all(fd.get(), parts, 3);
    if (got < static_cast<ssize_t>(HEADER_SIZE) || !header_usable(header)) {
        clear_history(monitor);
        return;
    }
    monitor.hb_count = get_i32(header, COUNT_OFFSET);
    monitor.hb_head = get_i32(header, HEAD_OFFSET);
}

}  // namespace ue
