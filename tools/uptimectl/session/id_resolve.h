// Finds the monitor a person means by what they typed: the full id, a
// unique prefix of at least four characters, or the monitor's exact name.
#ifndef UPTIMECTL_SESSION_ID_RESOLVE_H
#define UPTIMECTL_SESSION_ID_RESOLVE_H

#include <cstddef>
#include <string>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

constexpr std::size_t MIN_ID_PREFIX = 4;

// The monitor whose id equals `typed`, else the one monitor whose id begins
// with it (at least MIN_ID_PREFIX characters), else the one monitor named
// exactly `typed`. Throws Failure when none matches, or when several share
// the name or, with no name matching, the prefix (listing their ids).
const MonitorInfo &resolve_monitor(const std::vector<MonitorInfo> &monitors, const std::string &typed);

// The shortest prefix length, at least `minimum`, that tells every id apart.
std::size_t unique_prefix_length(const std::vector<MonitorInfo> &monitors, std::size_t minimum);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_ID_RESOLVE_H
