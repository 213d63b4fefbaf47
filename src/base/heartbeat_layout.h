// The layout of a monitor's heartbeats.dat, which the engine writes and
// uptimectl reads beside it: a 24-byte header (magic "VLUPTIME", then
// version, count, head and capacity as little-endian 32-bit integers), the
// ring of 4096 heartbeats of 13 bytes (time as a 64-bit integer, the status
// byte, the latency as a 32-bit float) and 90 daily buckets of 16 bytes
// (day, then up and total counts as 32-bit), 54712 bytes in all.
#ifndef UPTIME_BASE_HEARTBEAT_LAYOUT_H
#define UPTIME_BASE_HEARTBEAT_LAYOUT_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ue::heartbeat_layout {

inline constexpr char FILE_NAME[] = "heartbeats.dat";
inline constexpr char MAGIC[8] = {'V', 'L', 'U', 'P', 'T', 'I', 'M', 'E'};
inline constexpr int32_t FORMAT_VERSION = 1;
inline constexpr int RING_CAPACITY = 4096;
inline constexpr int DAY_BUCKETS = 90;

inline constexpr std::size_t HEADER_SIZE = 24;
inline constexpr std::size_t VERSION_OFFSET = 8, COUNT_OFFSET = 12, HEAD_OFFSET = 16, CAPACITY_OFFSET = 20;

// One heartbeat: time, status byte, latency.
inline constexpr std::size_t BEAT_SIZE = 13;
inline constexpr std::size_t BEAT_STATUS_OFFSET = 8, BEAT_LATENCY_OFFSET = 9;
// One daily bucket: day, up count, total count.
inline constexpr std::size_t BUCKET_SIZE = 16;
inline constexpr std::size_t BUCKET_UP_OFFSET = 8, BUCKET_TOTAL_OFFSET = 12;

inline constexpr std::size_t RING_OFFSET = HEADER_SIZE;
inline constexpr std::size_t BUCKETS_OFFSET = RING_OFFSET + BEAT_SIZE * RING_CAPACITY;
inline constexpr std::size_t FILE_SIZE = BUCKETS_OFFSET + BUCKET_SIZE * DAY_BUCKETS;
static_assert(FILE_SIZE == 54712);

// The little-endian unsigned integer of T's size at `at`: a plain load on a
// little-endian host (a summary of 128 monitors reads half a million such
// fields), bytes put together elsewhere.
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

// The header's 32-bit field at offset.
inline int32_t header_field(const unsigned char *header, std::size_t offset) noexcept {
    return static_cast<int32_t>(little_endian<uint32_t>(header + offset));
}

// A header its readers take (HEADER_SIZE bytes): the magic, a capacity of
// 4096 and a count and head that lie inside the ring. The version is not
// looked at.
inline bool header_usable(const unsigned char *header) noexcept {
    if (std::memcmp(header, MAGIC, sizeof MAGIC) != 0) return false;
    const int32_t count = header_field(header, COUNT_OFFSET);
    const int32_t head = header_field(header, HEAD_OFFSET);
    return header_field(header, CAPACITY_OFFSET) == RING_CAPACITY && count >= 0 && count <= RING_CAPACITY &&
           head >= 0 && head < RING_CAPACITY;
}

}  // namespace ue::heartbeat_layout

#endif  // UPTIME_BASE_HEARTBEAT_LAYOUT_H
