// One pread of the whole file, checked against a second read of its header:
// the engine patches the header last, so a header that changed across the
// read means a patch landed during it, and the snapshot is taken again. A
// patch still under way at the second read can show the newest result's
// slot or bucket before its header counts it, one result early, which the
// next refresh agrees with. A bucket whose up count exceeds its total,
// which only a read torn inside the bucket gives, makes the snapshot retry
// as well.
#include "session/heartbeat_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/fd_io.h"
#include "base/heartbeat_layout.h"
#include "base/owners.h"
#include "base/robust.h"

namespace uptimectl {
namespace {

using namespace ue::heartbeat_layout;
constexpr int SNAPSHOT_TRIES = 8;

// Reads up to len bytes at offset; the bytes read, which fall short only at
// the end of the file or on an error.
std::size_t pread_up_to(int fd, unsigned char *data, std::size_t len, off_t offset) noexcept {
    const ssize_t got = ue::pread_all(fd, data, len, offset);
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool buckets_sound(const unsigned char *bytes, std::size_t got) noexcept {
    for (int j = 0; j < DAY_BUCKETS; ++j) {
        const std::size_t at = BUCKETS_OFFSET + BUCKET_SIZE * static_cast<std::size_t>(j);
        if (at + BUCKET_SIZE > got) break;
        if (little_endian<uint32_t>(bytes + at + BUCKET_UP_OFFSET) >
            little_endian<uint32_t>(bytes + at + BUCKET_TOTAL_OFFSET))
            return false;
    }
    return true;
}

StoredHistory decode(const unsigned char *bytes, std::size_t got) {
    StoredHistory out;
    if (got < HEADER_SIZE || !header_usable(bytes)) return out;
    const int32_t count = header_field(bytes, COUNT_OFFSET), head = header_field(bytes, HEAD_OFFSET);
    out.ring.reserve(static_cast<std::size_t>(count));
    for (int k = count; k > 0; --k) {
        const std::size_t slot = static_cast<std::size_t>((head - k + RING_CAPACITY) % RING_CAPACITY);
        const unsigned char *at = bytes + RING_OFFSET + BEAT_SIZE * slot;
        if (at + BEAT_SIZE > bytes + got) continue;  // cut short: what the file lacks is not there
        StoredHeartbeat beat;
        beat.time = static_cast<int64_t>(little_endian<uint64_t>(at));
        beat.status = at[BEAT_STATUS_OFFSET];
        const uint32_t latency_bits = little_endian<uint32_t>(at + BEAT_LATENCY_OFFSET);
        std::memcpy(&beat.latency_ms, &latency_bits, sizeof beat.latency_ms);
        out.ring.push_back(beat);
    }
    std::map<int64_t, DayCounter> days;
    for (int j = 0; j < DAY_BUCKETS; ++j) {
        const unsigned char *at = bytes + BUCKETS_OFFSET + BUCKET_SIZE * static_cast<std::size_t>(j);
        if (at + BUCKET_SIZE > bytes + got) break;
        const uint32_t total = little_endian<uint32_t>(at + BUCKET_TOTAL_OFFSET);
        if (total == 0) continue;  // a free bucket
        DayCounter &day = days[static_cast<int64_t>(little_endian<uint64_t>(at))];
        day.day = static_cast<int64_t>(little_endian<uint64_t>(at));
        day.up += little_endian<uint32_t>(at + BUCKET_UP_OFFSET);
        day.total += total;
    }
    for (const auto &[_, day] : days) out.days.push_back(day);
    return out;
}

}  // namespace

std::string heartbeat_file_path(const std::string &dir, const std::string &id) {
    if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string("/\0", 2)) != std::string::npos)
        return {};
    return dir + "/data/" + id + "/" + FILE_NAME;
}

StoredHistory read_heartbeat_file(const std::string &path) {
    if (path.empty()) return {};
    ue::OwnedFd fd(ue::robust_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
