// A plain text table: a header row and aligned columns, with cells that may
// carry a colour. Cells are escaped for the terminal; widths count terminal
// cells and ignore colour.
// Also the columns that name a monitor in every table (short id, name, type,
// target), so list and check show monitors the same way.
#ifndef UPTIMECTL_OUTPUT_TABLE_H
#define UPTIMECTL_OUTPUT_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

#include "output/terminal.h"
#include "session/view_parser.h"

namespace uptimectl {

struct Cell {
    std::string text;
    Colour colour = Colour::none;
};

enum class Align { left, right };

struct Column {
    std::string header;
    Align align = Align::left;
    std::size_t max_width = 0;  // 0: no limit; longer text is cut and ends in "…"
};

class Table {
public:
    explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
    void add_row(std::vector<Cell> cells) { rows_.push_back(std::move(cells)); }
    // The whole table, one line per row, each line ending in a newline.
    std::string render(bool colour) const;

private:
    std::vector<Column> columns_;
    std::vector<std::vector<Cell>> rows_;
};

// The identity columns followed by `more`.
std::vector<Column> monitor_columns(std::vector<Column> more);
// The identity cells of one monitor followed by `more`; id_width from
// short_id_width over the listed monitors.
std::vector<Cell> monitor_cells(const MonitorInfo &monitor, std::size_t id_width, std::vector<Cell> more);
// The width of the shown ids: 8 characters, or more when needed to keep
// every shown id a unique prefix.
std::size_t short_id_width(const std::vector<MonitorInfo> &monitors);

}  // namespace uptimectl

#endif  // UPTIMECTL_OUTPUT_TABLE_H
