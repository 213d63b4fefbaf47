// One pread of the whole file, checked against a second read of its header:
// the engine patches the header last, so a header that changed across the
// read means a patch landed during it, and the snapshot is taken again. A
// patch still under way at the second read can show the newest result's
// slot or bucket before its header counts it, one result early, which the
// next refresh agrees with. A bucket whose up count exceeds its total,
// which only a read torn inside the bucket gives, makes the snapshot retry
// as well.
#include "session/heartbeat_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "session/owners.h"

namespace uptimectl {
namespace {

constexpr std::size_t HEADER_SIZE = 24;
constexpr std::size_t BEAT_SIZE = 13;
constexpr std::size_t BUCKET_SIZE = 16;
constexpr std::size_t RING_OFFSET = HEADER_SIZE;
constexpr std::size_t BUCKETS_OFFSET = RING_OFFSET + BEAT_SIZE * RING_CAPACITY;
constexpr std::size_t FILE_SIZE = BUCKETS_OFFSET + BUCKET_SIZE * DAY_BUCKETS;
static_assert(FILE_SIZE == 54712);
constexpr int SNAPSHOT_TRIES = 8;

// Reads up to len bytes at offset, through EINTR and short reads; the bytes
// read, which fall short only at the end of the file or on an error.
std::size_t pread_up_to(int fd, unsigned char *data, std::size_t len, off_t offset) noexcept {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = pread(fd, data + done, len - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// A plain load on a little-endian host: the ring's half a million fields
// per summary of 128 monitors are read by this.
template <typename T>
T little_endian(const unsigned char *at) noexcept {
    T value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, at, sizeof value);
    } else {
        for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | at[i]);
    }
    return value;
}

int32_t i32_at(const unsigned char *at) noexcept {
    return static_cast<int32_t>(little_endian<uint32_t>(at));
}

bool buckets_sound(const unsigned char *bytes, std::size_t got) noexcept {
    for (int j = 0; j < DAY_BUCKETS; ++j) {
        const std::size_t at = BUCKETS_OFFSET + BUCKET_SIZE * static_cast<std::size_t>(j);
        if (at + BUCKET_SIZE > got) break;
        if (little_endian<uint32_t>(bytes + at + 8) > little_endian<uint32_t>(bytes + at + 12)) return false;
    }
    return true;
}

StoredHistory decode(const unsigned char *bytes, std::size_t got) {
    StoredHistory out;
    if (got < HEADER_SIZE || std::memcmp(bytes, "VLUPTIME", 8) != 0) return out;
    const int32_t count = i32_at(bytes + 12), head = i32_at(bytes + 16), capacity = i32_at(bytes + 20);
    if (capacity != RING_CAPACITY || count < 0 || count > RING_CAPACITY || head < 0 || head >= RING_CAPACITY)
        return out;
    out.ring.reserve(static_cast<std::size_t>(count));
    for (int k = count; k > 0; --k) {
        const std::size_t slot = static_cast<std::size_t>((head - k + RING_CAPACITY) % RING_CAPACITY);
        const unsigned char *at = bytes + RING_OFFSET + BEAT_SIZE * slot;
        if (at + BEAT_SIZE > bytes + got) continue;  // cut short: what the file lacks is not there
        StoredHeartbeat beat;
        beat.time = static_cast<int64_t>(little_endian<uint64_t>(at));
        beat.status = at[8];
        const uint32_t latency_bits = little_endian<uint32_t>(at + 9);
        std::memcpy(&beat.latency_ms, &latency_bits, sizeof beat.latency_ms);
        out.ring.push_back(beat);
    }
    std::map<int64_t, DayCounter> days;
    for (int j = 0; j < DAY_BUCKETS; ++j) {
        const unsigned char *at = bytes + BUCKETS_OFFSET + BUCKET_SIZE * static_cast<std::size_t>(j);
        if (at + BUCKET_SIZE > bytes + got) break;
        const uint32_t total = little_endian<uint32_t>(at + 12);
        if (total == 0) continue;  // a free bucket
        DayCounter &day = days[static_cast<int64_t>(little_endian<uint64_t>(at))];
        day.day = static_cast<int64_t>(little_endian<uint64_t>(at));
        day.up += little_endian<uint32_t>(at + 8);
        day.total += total;
    }
    for (const auto &[_, day] : days) out.days.push_back(day);
    return out;
}

}  // namespace

std::string heartbeat_file_path(const std::string &dir, const std::string &id) {
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    return dir + "/data/" + id + "/heartbeats.dat";
}

StoredHistory read_heartbeat_file(const std::string &path) {
    if (path.empty()) return {};
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return {};
    std::vector<unsigned char> bytes(FILE_SIZE);
    std::size_t got = 0;
    for (int attempt = 0; attempt < SNAPSHOT_TRIES; ++attempt) {
        got = pread_up_to(fd.get(), bytes.data(), FILE_SIZE, 0);
        unsigned char header_after[HEADER_SIZE];
        const std::size_t again = pread_up_to(fd.get(), header_after, HEADER_SIZE, 0);
        const bool header_held =
            again == std::min(got, HEADER_SIZE) && std::memcmp(header_after, bytes.data(), again) == 0;
        if (header_held && buckets_sound(bytes.data(), got)) break;
    }
    return decode(bytes.data(), got);
}

}  // namespace uptimectl
