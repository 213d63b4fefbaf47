// The monitor table's internal operations. All of them run with s_mutex held
// by the caller, except started_with_id.
#ifndef UPTIME_CORE_MONITOR_TABLE_H
#define UPTIME_CORE_MONITOR_TABLE_H

#include "core/state.h"

namespace ue {

// Position of the first live record whose id equals `id` byte for byte, or -1.
int find_monitor(const char *id) noexcept;

// The opening of every call that takes a monitor id: true when the engine is
// started and id is not null; else false with MSG_NOT_INITIALIZED_OR_NULL_ID
// as the last error. Runs without s_mutex.
bool started_with_id(const char *id) noexcept;

// find_monitor, with MSG_MONITOR_NOT_FOUND as the last error when it gives -1.
int find_monitor_or_fail(const char *id) noexcept;

// Sets name and target (cut to their fields), type, and the interval (60
// for one <= 0).
void set_monitor_settings(Monitor &m, const char *name, int32_t type, const char *target,
                          int32_t interval_sec) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_MONITOR_TABLE_H
