// The engine's table written as a monitors file, so that applying the
// output to the same directory changes nothing.
#ifndef UPTIMECTL_CONFIG_EXPORT_FILE_H
#define UPTIMECTL_CONFIG_EXPORT_FILE_H

#include <optional>
#include <string>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

// The file text: the webhook when one is set, then one [[monitor]] table
// per monitor in the table's order, each with its id. Never fails.
std::string export_monitor_file(const std::vector<MonitorInfo> &monitors,
                                const std::optional<std::string> &webhook);

}  // namespace uptimectl

#endif  // UPTIMECTL_CONFIG_EXPORT_FILE_H
