// Process-wide engine state: the fixed table of monitors, the buffers the
// views return, the one lock and the started flag, with the record layouts
// they are made of. A leaf: includes nothing of the project but the public
// header, and calls nothing.
//
// Everything here is touched only with s_mutex held, except s_initialized
// and the last-error pointer, which are atomics read without the lock.
#ifndef UPTIME_CORE_STATE_H
#define UPTIME_CORE_STATE_H

#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "uptime_engine.h"

namespace ue {

inline constexpr int MAX_MONITORS = 128;
inline constexpr int HEARTBEAT_CAPACITY = 4096;
inline constexpr int DAILY_BUCKET_COUNT = 90;
inline constexpr int64_t SECONDS_PER_DAY = 86400;

inline constexpr std::size_t ID_SIZE = 37;  // 36 characters and NUL
inline constexpr std::size_t NAME_SIZE = 128;
inline constexpr std::size_t TARGET_SIZE = 512;
inline constexpr std::size_t STORAGE_DIR_SIZE = 512;
inline constexpr std::size_t WEBHOOK_URL_SIZE = 1024;
inline constexpr std::size_t JSON_BUFFER_SIZE = 524288;
inline constexpr std::size_t PATH_SIZE = 2048;
inline constexpr int32_t DEFAULT_INTERVAL_SEC = 60;

// The heartbeat file stores these records as they lie in memory.
static_assert(std::endian::native == std::endian::little, "heartbeat file layout is little-endian");

#pragma pack(push, 1)
struct Heartbeat {
    int64_t time;      // Unix seconds
    uint8_t status;    // low 8 bits of the status code
    float latency_ms;  // milliseconds
};
#pragma pack(pop)
static_assert(sizeof(Heartbeat) == 13, "Heartbeat is 13 packed bytes");

// A result's reason as the reasons file keeps it, in the ring slot of its
// heartbeat. time and status repeat the heartbeat's, so that an entry left
// from another heartbeat (a file out of step after a kill or a failed
// write) is told apart and read as unknown. detail is the HTTP code of
// REASON_HTTP_STATUS; text_hash, when not 0, names the text in the
// monitor's text table.
struct ReasonEntry {
    int64_t time;
    uint8_t status;
    uint8_t code;  // UptimeReason code; 0 is unknown
    uint16_t detail;
    uint32_t text_hash;
};
static_assert(sizeof(ReasonEntry) == 16, "ReasonEntry is 16 bytes");

// One text of the table: its length and bytes (not NUL-ended). A text goes
// into the slot its hash chooses, so the same text always lands in the same
// slot and a newer text can displace an older one; an entry whose hash no
// longer matches its slot's text has lost its text, not its code.
inline constexpr int REASON_TEXT_SLOTS = 16;
inline constexpr std::size_t REASON_TEXT_SIZE = UPTIME_REASON_TEXT_SIZE;
struct ReasonText {
    uint8_t length;  // 0..63
    char bytes[REASON_TEXT_SIZE - 1];
};
static_assert(sizeof(ReasonText) == 64, "ReasonText is 64 bytes");

// A result's reason on its way from a probe to the record.
struct Reason {
    int32_t code = REASON_UNKNOWN;
    int32_t detail = 0;
    char text[REASON_TEXT_SIZE] = {};  // "" means the code's own text
};

struct DailyBucket {
    int64_t day;  // Unix seconds / 86400, truncated toward zero
    uint32_t up_count;
    uint32_t total_count;  // 0 marks a free bucket
};
static_assert(sizeof(DailyBucket) == 16, "DailyBucket is 16 bytes");

// What the engine knows of a monitor's heartbeat file right after its own
// last write of it: who the file is (device, inode), how it looked (size,
// modification and change times) and the header it holds, with the number
// of results the record had recorded then. valid is 0 when nothing is known.
struct DatStamp {
    uint64_t device;
    uint64_t inode;
    int64_t size;
    int64_t mtime_sec, mtime_nsec;
    int64_t ctime_sec, ctime_nsec;
    uint64_t recorded;
    unsigned char header[24];
    int32_t valid;
};

struct Monitor {
    char id[ID_SIZE];
    char name[NAME_SIZE];
    int32_t type;  // MonitorType code, any value
    char target[TARGET_SIZE];
    int32_t interval_sec;
    int32_t status;  // MonitorStatus code, any value
    double last_latency_ms;
    int64_t last_check;
    int64_t created_at;
    // Unix seconds of the leaf certificate's notAfter; 0 when never seen.
    int64_t tls_cert_expiry;
    int32_t hb_head;   // ring slot of the next heartbeat, 0..4095
    int32_t hb_count;  // heartbeats held, 0..4096
    Heartbeat heartbeats[HEARTBEAT_CAPACITY];
    DailyBucket daily_buckets[DAILY_BUCKET_COUNT];
    // Bookkeeping for writing only what a result changed; not history.
    uint64_t hb_recorded;    // results recorded since the record was created or loaded
    int32_t hb_last_bucket;  // bucket the latest result was counted in
    DatStamp dat_stamp;      // the heartbeat file as last written by the engine
    // Each heartbeat's reason, slot for slot, and the texts they name; kept
    // in the reasons file beside the heartbeat file.
    ReasonEntry reasons[HEARTBEAT_CAPACITY];
    ReasonText reason_texts[REASON_TEXT_SLOTS];
    DatStamp reason_stamp;  // the reasons file as last written by the engine
    // Whether the files hold the record as it is: both loaded whole at start
    // (and no result since), and hb_recorded when monitors.json was last
    // loaded or written.
    int32_t files_as_loaded;
    uint64_t table_recorded;
};

extern char s_storage_dir[STORAGE_DIR_SIZE];
extern Monitor s_monitors[MAX_MONITORS];
extern int32_t s_monitor_count;
extern char s_webhook_url[WEBHOOK_URL_SIZE];
extern char s_monitors_json[JSON_BUFFER_SIZE];
extern char s_heartbeats_json[JSON_BUFFER_SIZE];
extern char s_monitor_json[JSON_BUFFER_SIZE];
extern char s_heartbeats_detail_json[JSON_BUFFER_SIZE];
extern char s_options_json[JSON_BUFFER_SIZE];
extern pthread_mutex_t s_mutex;
// Whether monitors.json and config.json hold the table and the URL as loaded
// or last written (a monitor's results aside: see Monitor::table_recorded).
extern bool s_table_current;
extern bool s_config_current;
extern std::atomic<int32_t> s_initialized;

// The last failure's message. Every message is a fixed text with static
// storage, so publishing its address is atomic and a reader never sees a
// half-written text, however many threads fail at once.
extern std::atomic<const char *> s_last_error;

// Stores a fixed message (a string literal) as the last error. Never fails.
void set_last_error(const char *message) noexcept;

inline bool engine_started() noexcept {
    return s_initialized.load(std::memory_order_acquire) != 0;
}

// Holds s_mutex for the life of the object.
class EngineLock {
public:
    EngineLock() noexcept { pthread_mutex_lock(&s_mutex); }
    ~EngineLock() { pthread_mutex_unlock(&s_mutex); }
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;
};

// Failure messages of the exported calls.
inline constexpr const char MSG_NOT_INITIALIZED[] = "Engine not initialized";
inline constexpr const char MSG_NOT_INITIALIZED_OR_NULL_ID[] = "Engine not initialized or null monitor_id";
inline constexpr const char MSG_INVALID_NAME_OR_TARGET[] = "Invalid name or target";
inline constexpr const char MSG_CAPACITY_REACHED[] = "Maximum monitors capacity reached";
inline constexpr const char MSG_MONITOR_NOT_FOUND[] = "Monitor not found";
inline constexpr const char MSG_BATCH_OPEN[] = "Batch already under way";
inline constexpr const char MSG_NO_BATCH[] = "No batch under way";
inline constexpr const char MSG_BATCH_NOT_WRITTEN[] = "Batch not written";
inline constexpr const char MSG_INVALID_OPTIONS[] = "Invalid options";

}  // namespace ue

#endif  // UPTIME_CORE_STATE_H
