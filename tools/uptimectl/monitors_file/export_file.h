// The engine's table written as a monitors file, so that applying the
// output to the same directory changes nothing, or no file at all.
#ifndef UPTIMECTL_MONITORS_FILE_EXPORT_FILE_H
#define UPTIMECTL_MONITORS_FILE_EXPORT_FILE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitors_file/monitor_file.h"
#include "session/view_parser.h"

namespace uptimectl {

// The file text: the webhook when one is set, then one [[monitor]] table
// per monitor in the table's order, each with its id. Throws Failure, naming
// each monitor and what is wrong with it, when apply would refuse the text:
// a name held twice, or a monitor the file's checks refuse. `depends_on`:
// the names each monitor depends on, by its name, as the running alerts
// have them; a name no longer in the table is left out. `windows`: the
// [[maintenance]] tables written after the monitors. Each monitor's check
// options (MonitorInfo::options_json) are its table's keys; header values
// are written as SECRET_PLACEHOLDER, which apply reads as "keep the stored
// value", unless `with_secrets`. `alerting`: the flap_threshold,
// flap_window and group_wait the running alerts follow, written when set
// (its policy and group_wait_sec as [alerting]'s, its monitors' as theirs).
struct ExportedAlerting {
    FileAlertPolicy policy;  // flap_threshold and flap_window only
    std::optional<int64_t> group_wait_sec;
    std::map<std::string, FileAlertPolicy> by_name;  // the same of each monitor, by its name
};
std::string export_monitor_file(const std::vector<MonitorInfo> &monitors,
                                const std::optional<std::string> &webhook,
                                const std::map<std::string, std::vector<std::string>> &depends_on = {},
                                const std::vector<FileMaintenance> &windows = {}, bool with_secrets = false,
                                const ExportedAlerting &alerting = {});

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_EXPORT_FILE_H
