// The monitor table: look-up by id, id making, and the two exported calls
// that change the table (add and delete). Loading the table at start lives
// with the monitors file in storage/.
#include "core/monitor_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/text.h"
#include "storage/storage.h"

namespace ue {

int find_monitor(const char *id) noexcept {
    for (int i = 0; i < s_monitor_count; i++)
        if (std::strcmp(s_monitors[i].id, id) == 0) return i;
    return -1;
}

namespace {

// Fills the 16 bytes from the random device; false when it gives fewer.
bool read_urandom(unsigned char bytes[16]) noexcept {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, bytes, 16);
    close(fd);
    return n == 16;
}

// Fallback when the device fails: rand(), seeded once per process so that two
// processes (and two runs) do not make the same ids.
void fill_from_rand(unsigned char bytes[16]) noexcept {
    static std::once_flag seeded;
    std::call_once(seeded, [] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        auto seed = static_cast<unsigned>(std::time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16) ^
                    static_cast<unsigned>(ts.tv_nsec) ^ static_cast<unsigned>(ts.tv_sec);
        std::srand(seed);
    });
    for (int i = 0; i < 16; i++) bytes[i] = static_cast<unsigned char>(std::rand() & 0xFF);
}

void format_uuid(const unsigned char bytes[16], char out[ID_SIZE]) noexcept {
    static const char hex[] = "0123456789abcdef";
    char *p = out;
    for (int i = 0; i < 16; i++) {
        *p++ = hex[bytes[i] >> 4];
        *p++ = hex[bytes[i] & 0x0F];
        if (i == 3 || i == 5 || i == 7 || i == 9) *p++ = '-';
    }
    *p = '\0';
}

bool id_in_use_by_other(const Monitor &record) noexcept {
    for (int i = 0; i < s_monitor_count; i++)
        if (&s_monitors[i] != &record && std::strcmp(s_monitors[i].id, record.id) == 0) return true;
    return false;
}

}  // namespace

void generate_monitor_id(Monitor &record) noexcept {
    do {
        unsigned char bytes[16];
        if (!read_urandom(bytes)) fill_from_rand(bytes);
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
        format_uuid(bytes, record.id);
    } while (id_in_use_by_other(record));
}

}  // namespace ue

using namespace ue;

extern "C" UPTIME_API int uptime_monitor_add(const char *name, int32_t type, const char *target,
                                             int32_t interval_sec, char *out_id) UPTIME_NOEXCEPT {
    if (!engine_started()) {
        set_last_error(MSG_NOT_INITIALIZED);
        return -1;
    }
    if (name == nullptr || target == nullptr) {
        set_last_error(MSG_INVALID_NAME_OR_TARGET);
        return -1;
    }
    EngineLock lock;
    if (s_monitor_count >= MAX_MONITORS) {
        set_last_error(MSG_CAPACITY_REACHED);
        return -1;
    }
    Monitor &m = s_monitors[s_monitor_count];
    std::memset(&m, 0, sizeof m);
    generate_monitor_id(m);
    copy_text(m.name, sizeof m.name, name);
    m.type = type;
    copy_text(m.target, sizeof m.target, target);
    m.status = STATUS_PENDING;
    m.last_latency_ms = 0.0;
    m.last_check = 0;
    m.interval_sec = interval_sec > 0 ? interval_sec : DEFAULT_INTERVAL_SEC;
    m.created_at = static_cast<int64_t>(std::time(nullptr));
    if (out_id != nullptr) std::memcpy(out_id, m.id, ID_SIZE);
    s_monitor_count++;
    save_monitors_file();
    return 0;
}

extern "C" UPTIME_API int uptime_monitor_delete(const char *monitor_id) UPTIME_NOEXCEPT {
    if (!engine_started() || monitor_id == nullptr) {
        set_last_error(MSG_NOT_INITIALIZED_OR_NULL_ID);
        return -1;
    }
    EngineLock lock;
    int index = find_monitor(monitor_id);
    if (index < 0) {
        set_last_error(MSG_MONITOR_NOT_FOUND);
        return -1;
    }
    int after = s_monitor_count - index - 1;
    if (after > 0) std::memmove(&s_monitors[index], &s_monitors[index + 1], sizeof(Monitor) * after);
    s_monitor_count--;
    save_monitors_file();
    return 0;
}
