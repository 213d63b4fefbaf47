// The monitor table: look-up by id and the settings a host gives. Ids are
// made in monitor_id.cpp; loading the table at start lives with the monitors
// file in storage/, and the exported calls that change the table in api/.
#include "core/monitor_table.h"

#include <cstring>

#include "core/text.h"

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
