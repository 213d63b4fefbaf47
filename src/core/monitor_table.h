// The monitor table's internal operations. All of them run with s_mutex held
// by the caller.
#ifndef UPTIME_CORE_MONITOR_TABLE_H
#define UPTIME_CORE_MONITOR_TABLE_H

#include "core/state.h"

namespace ue {

// Position of the first live record whose id equals `id` byte for byte, or -1.
int find_monitor(const char *id) noexcept;

// Writes a fresh random version-4 UUID text into record.id, one that no live
// record other than `record` itself carries. Never fails: without the random
// device the ids come from a generator seeded once per process.
void generate_monitor_id(Monitor &record) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_MONITOR_TABLE_H
