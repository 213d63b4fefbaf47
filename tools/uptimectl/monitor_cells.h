// The columns that name a monitor in every table (short id, name, type,
// target), so list and check show monitors the same way.
#ifndef UPTIMECTL_MONITOR_CELLS_H
#define UPTIMECTL_MONITOR_CELLS_H

#include <cstddef>
#include <vector>

#include "table.h"
#include "views.h"

namespace uptimectl {

// The identity columns followed by `more`.
std::vector<Column> monitor_columns(std::vector<Column> more);
// The identity cells of one monitor followed by `more`; id_width from
// short_id_width over the listed monitors.
std::vector<Cell> monitor_cells(const MonitorInfo &monitor, std::size_t id_width, std::vector<Cell> more);
// The width of the shown ids: 8 characters, or more when needed to keep
// every shown id a unique prefix.
std::size_t short_id_width(const std::vector<MonitorInfo> &monitors);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITOR_CELLS_H
