// The exported calls that change the monitor table: add, update and delete
// (a monitor's check options are set in options.cpp).
#include <cstring>
#include <ctime>

#include "checks/check_options.h"
#include "core/monitor_id.h"
#include "core/monitor_table.h"
#include "storage/batch.h"
#include "storage/storage.h"

using namespace ue;

// Adds, updates and deletes monitors in s_monitors, with s_options holding each one's check
// options at the same index. Arguments are checked before EngineLock is taken. While a batch is
// open, changes go to the batch calls and the table stays as it is; otherwise the table is changed
// in place and saved before the call returns.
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
    // The slot may still hold a deleted monitor's data, so both the entry and its options are
    // cleared before filling.
    std::memset(&m, 0, sizeof m);
    s_options[s_monitor_count].reset();
    generate_monitor_id(m);
    set_monitor_settings(m, name, type, target, interval_sec);
    m.status = STATUS_PENDING;
    m.last_latency_ms = 0.0;
    m.last_check = 0;
    m.created_at = static_cast<int64_t>(std::time(nullptr));
    // Copies ID_SIZE bytes, so a non-null out_id must have room for that many.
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
    if (batch_open()) {
        // The old type and options are fetched before batch_update, since the comparison after it
        // needs the type the monitor had.
        int32_t old_type;
        OptionsRef options;
        if (batch_find(monitor_id, old_type, options) != 0) return -1;
        batch_update(monitor_id, name, type, target, interval_sec);
        if (options && old_type != type) batch_set_options(monitor_id, options_for_type(options, type));
        return 0;
    }
    const int index = find_monitor_or_fail(monitor_id);
    if (index < 0) return -1;
    // Options keep only the keys the new type has.
    if (s_monitors[index].type != type) s_options[index] = options_for_type(s_options[index], type);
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
    // Entries behind the deleted one move down a slot, keeping their order. With 5 monitors and
    // index 1, after is 3 and entries 2 to 4 become 1 to 3; for the last entry it is 0 and nothing
    // moves.
    int after = s_monitor_count - index - 1;
    if (after > 0)
        std::memmove(&s_monitors[index], &s_monitors[index + 1],
                     sizeof(Monitor) * static_cast<std::size_t>(after));
    // Takes the count from before the delete, so it must run ahead of the decrement.
    remove_monitor_options(index, s_monitor_count);
    s_monitor_count--;
    save_monitors_file();
    return 0;
}
