// Identity columns and cells shared by the monitor tables.
#include "monitor_cells.h"

#include "id_resolve.h"

namespace uptimectl {

// Builds the header and the rows of a monitor table around the same four leading columns, so the
// extra columns and the extra cells must agree in number and order. Each id is cut to a width
// worked out over the whole list.
std::vector<Column> monitor_columns(std::vector<Column> more) {
    std::vector<Column> columns{{"ID"}, {"NAME", Align::left, 32}, {"TYPE"}, {"TARGET", Align::left, 40}};
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

std::vector<Cell> monitor_cells(const MonitorInfo &monitor, std::size_t id_width, std::vector<Cell> more) {
    std::vector<Cell> cells{
        {monitor.id.substr(0, id_width)}, {monitor.name}, {monitor.type_name}, {monitor.target}};
    cells.insert(cells.end(), more.begin(), more.end());
    return cells;
}

std::size_t short_id_width(const std::vector<MonitorInfo> &monitors) {
    return unique_prefix_length(monitors, 8);
}

}  // namespace uptimectl
