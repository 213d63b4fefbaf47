// Duration texts: parts of digits and a unit, added up in milliseconds.
#include "monitors_file/duration.h"

#include <array>
#include <charconv>
#include <limits>

namespace uptimectl {
namespace {

// Converts between duration texts and numbers. Parsing reads pairs of count and unit from left to
// right and sums them in milliseconds, while formatting takes seconds and picks a single unit:
// "1h30m" parses to 5400000, and 5400 seconds print as "90m".
struct Unit {
    std::string_view name;
    int64_t ms;
};
// Longest names first, so "ms" is never read as "m" and then "s".
constexpr std::array<Unit, 4> UNITS{{{"ms", 1}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1'000}}};

}  // namespace

std::optional<int64_t> parse_duration_ms(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int64_t total = 0;
    const char *p = text.data();
    const char *end = text.data() + text.size();
    while (p != end) {
        int64_t count = 0;
        const auto [after, error] = std::from_chars(p, end, count);
        // from_chars accepts a minus sign, so "-5s" has to be refused by the sign of the count.
        if (error != std::errc() || after == p || count < 0) return std::nullopt;
        p = after;
        const Unit *unit = nullptr;
        for (const Unit &u : UNITS) {
            if (std::string_view(p, static_cast<std::size_t>(end - p)).substr(0, u.name.size()) == u.name) {
                unit = &u;
                break;
            }
        }
        if (unit == nullptr) return std::nullopt;
        p += unit->name.size();
        // Tested by division because the product itself could overflow.
        if (count > (std::numeric_limits<int64_t>::max() - total) / unit->ms) return std::nullopt;
        total += count * unit->ms;
    }
    return total;
}

std::string format_duration(int64_t seconds) {
    // Zero divides evenly too, so without the test for a positive value it would print as "0h"
    // instead of "0s".
    if (seconds > 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
    if (seconds > 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

}  // namespace uptimectl
