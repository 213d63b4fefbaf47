// The view calls of the HTTP handlers, one at a time.
#include "view_copies.h"

#include <algorithm>

#include "uptime_engine.h"
#include "views.h"

namespace uptimectl {

std::string ViewCopies::monitors_json() {
    std::lock_guard lock(mutex_);
    return uptime_monitors_list_json();
}

std::optional<std::string> ViewCopies::heartbeats_json(const std::string &id, int32_t limit) {
    // The engine reads the id up to its first NUL, which would name another monitor.
    if (id.find('\0') != std::string::npos) return std::nullopt;
    std::lock_guard lock(mutex_);
    std::string text = uptime_get_heartbeats_json(id.c_str(), limit);
    if (text != "[]") return text;
    const std::vector<MonitorInfo> monitors = parse_monitors(uptime_monitors_list_json());
    const bool known =
        std::any_of(monitors.begin(), monitors.end(), [&](const MonitorInfo &m) { return m.id == id; });
    if (!known) return std::nullopt;
    return text;
}

}  // namespace uptimectl
