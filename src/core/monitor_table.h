// The monitor table's internal operations. All of them run with s_mutex held
// by the caller.
#ifndef UPTIME_CORE_MONITOR_TABLE_H
#define UPTIME_CORE_MONITOR_TABLE_H

#include "core/state.h"

namespace ue {

// Position of the first live record whose id equals `id` byte for byte, or -1.
int find_monitor(const char *id) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_MONITOR_TABLE_H
