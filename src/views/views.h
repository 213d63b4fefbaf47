// What the JSON views share: the constant empty list (and object) that a
// view returns by address when it has nothing to build, so a host can tell
// it apart from the views' own buffers, and the reason members.
#ifndef UPTIME_VIEWS_VIEWS_H
#define UPTIME_VIEWS_VIEWS_H

#include <yyjson.h>

#include "core/state.h"

namespace ue {

// One text for the whole library (an inline variable has a single address).
inline constexpr char EMPTY_JSON_LIST[] = "[]";
// The same for the views of one object.
inline constexpr char EMPTY_JSON_OBJECT[] = "{}";

// Adds "reason" and "reason_text" of the heartbeat in ring slot `slot` to
// obj (the text copied). Runs with s_mutex held. A member that cannot be
// added is left out.
void add_reason_members(yyjson_mut_doc *doc, yyjson_mut_val *obj, const Monitor &m, int slot) noexcept;

}  // namespace ue

#endif  // UPTIME_VIEWS_VIEWS_H
