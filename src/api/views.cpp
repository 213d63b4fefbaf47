// The exported views: the monitors list, one monitor, and its heartbeats.
#include "views/views.h"
#include "core/monitor_table.h"

using namespace ue;

namespace {

// Either heartbeats view into its buffer.
const char *heartbeats_json(const char *monitor_id, int32_t limit, bool with_reasons, char *buffer) noexcept {
    // Tested before the lock is taken, so a call made too early or with a null id gets the empty
    // list without waiting for it.
    if (!engine_started() || monitor_id == nullptr) return EMPTY_JSON_LIST;
    EngineLock lock;
    const int index = find_monitor(monitor_id);
    if (index < 0) return EMPTY_JSON_LIST;
    // The view is built while the lock is still held, since the return value is made before the
    // lock's destructor runs; index holds good only that long.
    return heartbeats_view(s_monitors[index], limit, with_reasons, buffer);
}

}  // namespace

extern "C" UPTIME_API const char *uptime_monitors_list_json(void) UPTIME_NOEXCEPT {
    if (!engine_started()) return EMPTY_JSON_LIST;
    EngineLock lock;
    return monitors_list_view();
}

extern "C" UPTIME_API const char *uptime_get_monitor_json(const char *monitor_id) UPTIME_NOEXCEPT {
    if (!engine_started() || monitor_id == nullptr) return EMPTY_JSON_OBJECT;
    EngineLock lock;
    const int index = find_monitor(monitor_id);
    if (index < 0) return EMPTY_JSON_OBJECT;
    // One index serves both s_monitors and s_options, so the two must keep the same order.
    return monitor_view(s_monitors[index], s_options[index].get());
}

extern "C" UPTIME_API const char *uptime_get_heartbeats_json(const char *monitor_id,
                                                             int32_t limit) UPTIME_NOEXCEPT {
    // The two heartbeat exports pass different buffers, so neither builds its text over the
    // other's.
    return heartbeats_json(monitor_id, limit, false, s_heartbeats_json);
}

extern "C" UPTIME_API const char *uptime_get_heartbeats_detail_json(const char *monitor_id,
                                                                    int32_t limit) UPTIME_NOEXCEPT {
    return heartbeats_json(monitor_id, limit, true, s_heartbeats_detail_json);
}
