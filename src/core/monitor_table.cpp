// The monitor table: look-up by id, and the exported calls that change the
// table (add, update and delete). Ids are made in monitor_id.cpp; loading the
// table at start lives with the monitors file in storage/.
#include "core/monitor_table.h"

#include <cstring>
#include <ctime>

#include "core/batch.h"
#include "core/monitor_id.h"
#include "core/text.h"
#include "storage/storage.h"

namespace ue {

int find_monitor(const char *id) noexcept {
    for (int i = 0; i < s_monitor_count; i++)
        if (std::strcmp(s_monitors[i].id, id) == 0) return i;
    return -1;
}

bool started_with_id(const char *id) noexcept {
    if (engine_started() && id != nullptr) return true;
    set_last_error(MSG_NOT_INITIALIZED_OR_NULL_ID);
    return false;
}

int find_monitor_or_fail(const char *id) noexcept {
    const int index = find_monitor(id);
    if (index < 0) set_last_error(MSG_MONITOR_NOT_FOUND);
    return index;
}

// The four settings a host gives, as add and update take them.
void set_monitor_settings(Monitor &m, const char *name, int32_t type, const char *target,
                          int32_t interval_sec) noexcept {
    copy_text(m.name, sizeof m.name, name);
    m.type = type;
    copy_text(m.target, sizeof m.target, target);
    m.interval_sec = interval_sec > 0 ? interval_sec : DEFAULT_INTERVAL_SEC;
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
    if (batch_open()) return batch_add(name, type, target, interval_sec, out_id);
    if (s_monitor_count >= MAX_MONITORS) {
        set_last_error(MSG_CAPACITY_REACHED);
        return -1;
    }
    Monitor &m = s_monitors[s_monitor_count];
    std::memset(&m, 0, sizeof m);
    generate_monitor_id(m);
    set_monitor_settings(m, name, type, target, interval_sec);
    m.status = STATUS_PENDING;
    m.last_latency_ms = 0.0;
    m.last_check = 0;
    m.created_at = static_cast<int64_t>(std::time(nullptr));
    if (out_id != nullptr) std::memcpy(out_id, m.id, ID_SIZE);
    s_monitor_count++;
    save_monitors_file();
    return 0;
}

extern "C" UPTIME_API int uptime_monitor_update(const char *monitor_id, const char *name, int32_t type,
                                                const char *target, int32_t interval_sec) UPTIME_NOEXCEPT {
    if (!started_with_id(monitor_id)) return -1;
    if (name == nullptr || target == nullptr) {
        set_last_error(MSG_INVALID_NAME_OR_TARGET);
        return -1;
    }
    EngineLock lock;
    if (batch_open()) return batch_update(monitor_id, name, type, target, interval_sec);
    const int index = find_monitor_or_fail(monitor_id);
    if (index < 0) return -1;
    set_monitor_settings(s_monitors[index], name, type, target, interval_sec);
    save_monitors_json();
    return 0;
}

extern "C" UPTIME_API int uptime_monitor_delete(const char *monitor_id) UPTIME_NOEXCEPT {
    if (!started_with_id(monitor_id)) return -1;
    EngineLock lock;
    if (batch_open()) return batch_delete(monitor_id);
    const int index = find_monitor_or_fail(monitor_id);
    if (index < 0) return -1;
    int after = s_monitor_count - index - 1;
    if (after > 0)
        std::memmove(&s_monitors[index], &s_monitors[index + 1],
                     sizeof(Monitor) * static_cast<std::size_t>(after));
    s_monitor_count--;
    save_monitors_file();
    return 0;
}
