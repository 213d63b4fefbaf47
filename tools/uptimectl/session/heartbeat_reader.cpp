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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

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

// Whether no bucket of the bucket area (`got` of its bytes read) counts
// more up than in all.
bool buckets_sound(const unsigned char *buckets, std::size_t got) noexcept {
    for (int j = 0; j < DAY_BUCKETS; ++j) {
        const std::size_t at = BUCKET_SIZE * static_cast<std::size_t>(j);
        if (at + BUCKET_SIZE > got) break;
        if (little_endian<uint32_t>(buckets + at + BUCKET_UP_OFFSET) >
            little_endian<uint32_t>(buckets + at + BUCKET_TOTAL_OFFSET))
            return false;
    }
    return true;
}

StoredHeartbeat decode_beat(const unsigned char *at) noexcept {
    StoredHeartbeat beat;
    beat.time = static_cast<int64_t>(little_endian<uint64_t>(at));
    beat.status = at[BEAT_STATUS_OFFSET];
    const uint32_t latency_bits = little_endian<uint32_t>(at + BEAT_LATENCY_OFFSET);
    std::memcpy(&beat.latency_ms, &latency_bits, sizeof beat.latency_ms);
    return beat;
}

// The used buckets of the bucket area (`got` of its bytes read), by day.
std::vector<DayCounter> decode_days(const unsigned char *buckets, std::size_t got) {
    std::map<int64_t, DayCounter> days;
    for (int j = 0; j < DAY_BUCKETS; ++j) {
        const unsigned char *at = buckets + BUCKET_SIZE * static_cast<std::size_t>(j);
        if (at + BUCKET_SIZE > buckets + got) break;
        const uint32_t total = little_endian<uint32_t>(at + BUCKET_TOTAL_OFFSET);
        if (total == 0) continue;  // a free bucket
        DayCounter &day = days[static_cast<int64_t>(little_endian<uint64_t>(at))];
        day.day = static_cast<int64_t>(little_endian<uint64_t>(at));
        day.up += little_endian<uint32_t>(at + BUCKET_UP_OFFSET);
        day.total += total;
    }
    std::vector<DayCounter> out;
    out.reserve(days.size());
    for (const auto &[_, day] : days) out.push_back(day);
    return out;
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
        out.ring.push_back(decode_beat(at));
    }
    if (got > BUCKETS_OFFSET) out.days = decode_days(bytes + BUCKETS_OFFSET, got - BUCKETS_OFFSET);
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
        if (header_held &&
            (got <= BUCKETS_OFFSET || buckets_sound(bytes.data() + BUCKETS_OFFSET, got - BUCKETS_OFFSET)))
            break;
    }
    return decode(bytes.data(), got);
}

HeartbeatFile::HeartbeatFile(const std::string &path) {
    if (path.empty()) return;
    fd_.reset(ue::robust_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (fd_.get() < 0 || ::fstat(fd_.get(), &st) != 0) return;
    device_ = static_cast<uint64_t>(st.st_dev);
    inode_ = static_cast<uint64_t>(st.st_ino);
    take_header();
}

bool HeartbeatFile::take_header() {
    usable_ = pread_up_to(fd_.get(), header_, HEADER_SIZE, 0) == HEADER_SIZE && header_usable(header_);
    count_ = usable_ ? header_field(header_, COUNT_OFFSET) : 0;
    head_ = usable_ ? header_field(header_, HEAD_OFFSET) : 0;
    return usable_;
}

std::vector<StoredHeartbeat> HeartbeatFile::beats(int32_t first, int32_t n) const {
    std::vector<StoredHeartbeat> out;
    if (!usable_ || first < 0 || n <= 0 || first >= count_) return out;
    n = std::min(n, count_ - first);
    // The held heartbeats run from slot head - count on, wrapping at the
    // ring's end: at most two stretches of slots.
    const int32_t start = (head_ - count_ + first + RING_CAPACITY) % RING_CAPACITY;
    const int32_t before_wrap = std::min(n, RING_CAPACITY - start);
    std::vector<unsigned char> bytes(BEAT_SIZE * static_cast<std::size_t>(n));
    const std::size_t got_first =
        pread_up_to(fd_.get(), bytes.data(), BEAT_SIZE * static_cast<std::size_t>(before_wrap),
                    static_cast<off_t>(RING_OFFSET + BEAT_SIZE * static_cast<std::size_t>(start)));
    std::size_t got = got_first;
    if (n > before_wrap && got_first == BEAT_SIZE * static_cast<std::size_t>(before_wrap))
        got += pread_up_to(fd_.get(), bytes.data() + got_first,
                           BEAT_SIZE * static_cast<std::size_t>(n - before_wrap), RING_OFFSET);
    out.reserve(got / BEAT_SIZE);
    for (std::size_t at = 0; at + BEAT_SIZE <= got; at += BEAT_SIZE)
        out.push_back(decode_beat(bytes.data() + at));
    return out;
}

std::optional<std::vector<DayCounter>> HeartbeatFile::days() const {
    if (!usable_) return std::vector<DayCounter>{};
    unsigned char bytes[BUCKET_SIZE * DAY_BUCKETS];
    const std::size_t got = pread_up_to(fd_.get(), bytes, sizeof bytes, BUCKETS_OFFSET);
    if (!buckets_sound(bytes, got)) return std::nullopt;
    return decode_days(bytes, got);
}

bool HeartbeatFile::header_held() {
    if (!usable_) return false;
    unsigned char again[HEADER_SIZE];
    if (pread_up_to(fd_.get(), again, HEADER_SIZE, 0) == HEADER_SIZE &&
        std::memcmp(again, header_, HEADER_SIZE) == 0)
        return true;
    take_header();
    return false;
}

}  // namespace uptimectl
