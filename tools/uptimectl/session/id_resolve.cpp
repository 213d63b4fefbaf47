// Id, id prefix and name resolution over the monitors list, and the short-id width that
// the tables use so every shown id stays a usable prefix.
#include "session/id_resolve.h"

#include <fmt/format.h>

#include <algorithm>

#include "failure.h"

namespace uptimectl {

namespace {

std::string listed(const std::vector<const MonitorInfo *> &monitors) {
    std::string out;
    for (const MonitorInfo *m : monitors) out += fmt::format("\n  {}  {}", m->id, m->name);
    return out;
}

}  // namespace

const MonitorInfo &resolve_monitor(const std::vector<MonitorInfo> &monitors, const std::string &typed) {
    for (const MonitorInfo &m : monitors)
        if (m.id == typed) return m;
    std::vector<const MonitorInfo *> prefixed;
    if (typed.size() >= MIN_ID_PREFIX)
        for (const MonitorInfo &m : monitors)
            if (m.id.compare(0, typed.size(), typed) == 0) prefixed.push_back(&m);
    if (prefixed.size() == 1) return *prefixed.front();
    // A name is taken when no single id begins with the text: a prefix
    // that someone used yesterday keeps meaning the same monitor.
    std::vector<const MonitorInfo *> named;
    for (const MonitorInfo &m : monitors)
        if (m.name == typed) named.push_back(&m);
    if (named.size() == 1) return *named.front();
    if (named.size() > 1)
        throw Failure(fmt::format("the name '{}' is shared by {} monitors; give one of their ids:{}", typed,
                                  named.size(), listed(named)));
    if (prefixed.size() > 1)
        throw Failure(fmt::format("id prefix '{}' is ambiguous; it matches {} monitors:{}", typed,
                                  prefixed.size(), listed(prefixed)));
    if (typed.size() < MIN_ID_PREFIX)
        throw Failure(fmt::format(
            "Monitor not found: no monitor is named '{}' (an id prefix needs at least {} characters)", typed,
            MIN_ID_PREFIX));
    throw Failure(
        fmt::format("Monitor not found: no monitor is named '{}' or has an id beginning with it", typed));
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
