// The JSON views, and what they share: the constant empty list (and object)
// that a view returns by address when it has nothing to build, so a host can
// tell it apart from the views' own buffers, and the reason members.
#ifndef UPTIME_VIEWS_VIEWS_H
#define UPTIME_VIEWS_VIEWS_H

#include <yyjson.h>

#include "core/monitor_options.h"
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

// The views, each written into its buffer of the engine's state and
// returned (or a constant empty text). All run with s_mutex held; a member
// that cannot be added is left out.
// Every monitor of the table, in table order, into s_monitors_json.
const char *monitors_list_view() noexcept;
// One monitor with the reason of its latest result and, when it has any,
// its check options (header values masked), into s_monitor_json.
const char *monitor_view(const Monitor &m, const MonitorOptions *options) noexcept;
// The newest limit heartbeats of m (all for limit <= 0 or beyond the
// count), oldest first, with their reasons when with_reasons, into buffer;
// EMPTY_JSON_LIST when m has none.
const char *heartbeats_view(const Monitor &m, int32_t limit, bool with_reasons, char *buffer) noexcept;

}  // namespace ue

#endif  // UPTIME_VIEWS_VIEWS_H
