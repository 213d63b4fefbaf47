// What the two JSON views share: the constant empty list that a view returns
// by address when it has nothing to build, so a host can tell it apart from
// the views' own buffers.
#ifndef UPTIME_VIEWS_VIEWS_H
#define UPTIME_VIEWS_VIEWS_H

#include <cstdint>

namespace ue {

// One text for the whole library (an inline variable has a single address).
inline constexpr char EMPTY_JSON_LIST[] = "[]";

// "HTTP", "TCP_PORT", "DNS", "PING", or "UNKNOWN" for any other code,
// negative ones included. A constant text; never fails.
const char *monitor_type_name(int32_t type) noexcept;

}  // namespace ue

#endif  // UPTIME_VIEWS_VIEWS_H
