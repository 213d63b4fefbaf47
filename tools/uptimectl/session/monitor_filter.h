// Which monitors `list --filter TEXT` and `list --down` show. TEXT with a
// *, ? or [ is a shell glob that must match a monitor's whole name or
// whole target; any other TEXT need only be part of either. Both ignore
// the case of ASCII letters. --down keeps the monitors whose latest result
// is down.
#ifndef UPTIMECTL_SESSION_MONITOR_FILTER_H
#define UPTIMECTL_SESSION_MONITOR_FILTER_H

#include <cstdint>
#include <string>
#include <string_view>

namespace uptimectl {

struct MonitorFilter {
    std::string text;  // empty: every name and target
    bool down_only = false;

    bool selects_all() const noexcept { return text.empty() && !down_only; }
};

// `status` as the monitors view gives it: 0 down, 1 up.
bool monitor_selected(const MonitorFilter &filter, std::string_view name, std::string_view target,
                      int64_t status);

// The monitors view (a JSON array of monitors) with only those `filter`
// selects, each member as the view has it; the text itself when the filter
// selects every monitor or the text is not such an array.
std::string filter_monitors_view(const std::string &view, const MonitorFilter &filter);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_MONITOR_FILTER_H
