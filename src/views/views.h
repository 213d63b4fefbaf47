// What the two JSON views share: the constant empty list that a view returns
// by address when it has nothing to build, so a host can tell it apart from
// the views' own buffers.
#ifndef UPTIME_VIEWS_VIEWS_H
#define UPTIME_VIEWS_VIEWS_H

namespace ue {

// One text for the whole library (an inline variable has a single address).
inline constexpr char EMPTY_JSON_LIST[] = "[]";

}  // namespace ue

#endif  // UPTIME_VIEWS_VIEWS_H
