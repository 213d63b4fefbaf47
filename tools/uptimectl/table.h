// A plain text table: a header row and aligned columns, with cells that may
// carry a colour. Widths count characters, not bytes, and ignore colour.
#ifndef UPTIMECTL_TABLE_H
#define UPTIMECTL_TABLE_H

#include <cstddef>
#include <string>
#include <vector>

#include "terminal.h"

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

// Number of characters (UTF-8 code points) in text.
std::size_t display_width(const std::string &text) noexcept;

}  // namespace uptimectl

#endif  // UPTIMECTL_TABLE_H
