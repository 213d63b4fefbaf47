// Renders Table: every cell is escaped for the terminal first, widths are
// measured in cells on the plain text, and the colour is put around a cell
// after it has been padded, so alignment never counts escape sequences. The monitor identity cells are the
// same four columns for every monitor table.
#include "output/table.h"

#include <algorithm>

#include "output/text.h"
#include "session/id_resolve.h"

namespace uptimectl {
namespace {

constexpr const char *COLUMN_GAP = "  ";

// The text cut to at most `width` cells, the last of them an ellipsis.
std::string fit(const std::string &text, std::size_t width) {
    if (width == 0 || display_width(text) <= width) return text;
    return std::string(take_cells(text, width - 1)) + "\u2026";
}

}  // namespace

std::string Table::render(bool colour) const {
    const std::size_t n = columns_.size();
    std::vector<std::vector<std::string>> texts;
    std::vector<std::size_t> widths(n, 0);
    for (std::size_t c = 0; c < n; ++c) widths[c] = display_width(columns_[c].header);
    for (const auto &row : rows_) {
        std::vector<std::string> cut(n);
        for (std::size_t c = 0; c < n && c < row.size(); ++c) {
            cut[c] = fit(escape_for_terminal(row[c].text), columns_[c].max_width);
            widths[c] = std::max(widths[c], display_width(cut[c]));
        }
        texts.push_back(std::move(cut));
    }

    auto line = [&](auto text_of, auto colour_of) {
        std::string out;
        for (std::size_t c = 0; c < n; ++c) {
            const std::string &text = text_of(c);
            const std::string pad(widths[c] - display_width(text), ' ');
            const bool last = c + 1 == n;
            std::string cell = columns_[c].align == Align::right ? pad + text : text + (last ? "" : pad);
            out += paint(cell, colour_of(c), colour);
            if (!last) out += COLUMN_GAP;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };

    std::string out = line([&](std::size_t c) -> const std::string & { return columns_[c].header; },
                           [](std::size_t) { return Colour::none; });
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        out += line([&](std::size_t c) -> const std::string & { return texts[r][c]; },
                    [&](std::size_t c) { return c < rows_[r].size() ? rows_[r][c].colour : Colour::none; });
    }
    return out;
}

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
