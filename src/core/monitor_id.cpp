// Id making (see monitor_id.h).
#include "core/monitor_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/robust.h"

namespace ue {

namespace {

// Fills the 16 bytes from the random device; false when it gives fewer.
bool read_urandom(unsigned char bytes[16]) noexcept {
    const int fd = robust_open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = robust_read(fd, bytes, 16);
    robust_close(fd);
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
