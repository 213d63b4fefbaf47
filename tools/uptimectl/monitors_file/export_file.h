// The engine's table written as a monitors file, so that applying the
// output to the same directory changes nothing, or no file at all.
#ifndef UPTIMECTL_MONITORS_FILE_EXPORT_FILE_H
#define UPTIMECTL_MONITORS_FILE_EXPORT_FILE_H

#include <optional>
#include <string>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

// The file text: the webhook when one is set, then one [[monitor]] table
// per monitor in the table's order, each with its id. Throws Failure, naming
// each monitor and what is wrong with it, when apply would refuse the text:
// a name held twice, or a monitor the file's checks refuse.
std::string export_monitor_file(const std::vector<MonitorInfo> &monitors,
                                const std::optional<std::string> &webhook);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_EXPORT_FILE_H
