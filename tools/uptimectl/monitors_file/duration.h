// Durations as the monitors file writes them: a number and a unit, "500ms",
// "30s", "5m", "1h", or several such parts in a row ("1m30s").
#ifndef UPTIMECTL_MONITORS_FILE_DURATION_H
#define UPTIMECTL_MONITORS_FILE_DURATION_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uptimectl {

// Milliseconds of `text`; nothing when it is empty, has a part without a
// unit or with an unknown one, or exceeds about 290 million years.
std::optional<int64_t> parse_duration_ms(std::string_view text);

// Whole seconds as the shortest exact text: 3600 -> "1h", 90 -> "90s".
std::string format_duration(int64_t seconds);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_DURATION_H
