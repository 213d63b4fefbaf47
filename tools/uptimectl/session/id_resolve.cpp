// Id prefix resolution over the monitors list, and the short-id width that
// the tables use so every shown id stays a usable prefix.
#include "session/id_resolve.h"

#include <fmt/format.h>

#include <algorithm>

#include "failure.h"

namespace uptimectl {

const MonitorInfo &resolve_monitor(const std::vector<MonitorInfo> &monitors, const std::string &typed) {
    for (const MonitorInfo &m : monitors)
        if (m.id == typed) return m;
    if (typed.size() < MIN_ID_PREFIX)
        throw Failure(fmt::format("Monitor not found: '{}' (an id prefix needs at least {} characters)",
                                  typed, MIN_ID_PREFIX));
    std::vector<const MonitorInfo *> matches;
    for (const MonitorInfo &m : monitors)
        if (m.id.compare(0, typed.size(), typed) == 0) matches.push_back(&m);
    if (matches.empty())
        throw Failure(fmt::format("Monitor not found: no monitor id begins with '{}'", typed));
    if (matches.size() > 1) {
        std::string names;
        for (const MonitorInfo *m : matches) names += fmt::format("\n  {}  {}", m->id, m->name);
        throw Failure(fmt::format("id prefix '{}' is ambiguous; it matches {} monitors:{}", typed,
                                  matches.size(), names));
    }
    return *matches.front();
}

std::size_t unique_prefix_length(const std::vector<MonitorInfo> &monitors, std::size_t minimum) {
    std::vector<std::string> ids;
    for (const MonitorInfo &m : monitors) ids.push_back(m.id);
    std::sort(ids.begin(), ids.end());
    std::size_t length = minimum;
    // Two ids need one more character than they share; neighbours in sorted
    // order share the longest prefixes.
    for (std::size_t i = 1; i < ids.size(); ++i) {
        auto shared = std::mismatch(ids[i - 1].begin(), ids[i - 1].end(), ids[i].begin(), ids[i].end());
        length = std::max(length, static_cast<std::size_t>(shared.first - ids[i - 1].begin()) + 1);
    }
    return length;
}

}  // namespace uptimectl
