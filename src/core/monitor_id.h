// Making a monitor's id: 16 bytes from the random device (or, without it, a
// generator seeded once per process), shaped and written as a version-4 UUID
// text. Runs with s_mutex held by the caller.
#ifndef UPTIME_CORE_MONITOR_ID_H
#define UPTIME_CORE_MONITOR_ID_H

#include "core/state.h"

namespace ue {

// Writes a fresh random version-4 UUID text into record.id, one that no live
// record other than `record` itself carries. Never fails: without the random
// device the ids come from a generator seeded once per process.
void generate_monitor_id(Monitor &record) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_MONITOR_ID_H
