// Helpers for the view tests: reach into a monitor's record under the engine
// lock, to fix fields a host cannot set (ids, raw bytes in names).
#ifndef UPTIME_TESTS_VIEWS_VIEW_SUPPORT_H
#define UPTIME_TESTS_VIEWS_VIEW_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/monitor_table.h"
#include "core/state.h"

namespace ue_test {

// Runs edit on the record with this id, under the lock.
template <typename Edit>
void edit_monitor(const std::string &id, Edit edit) {
    ue::EngineLock lock;
    int index = ue::find_monitor(id.c_str());
    ASSERT_GE(index, 0) << id;
    edit(ue::s_monitors[index]);
}

// Replaces a monitor's id; returns the new one.
inline std::string set_id(const std::string &id, const std::string &new_id) {
    edit_monitor(id, [&](ue::Monitor &m) { std::strcpy(m.id, new_id.c_str()); });
    return new_id;
}

}  // namespace ue_test

#endif  // UPTIME_TESTS_VIEWS_VIEW_SUPPORT_H
