// The monitor table as the commands see it: the engine's monitors view,
// with a plain failure when the view hides a table the directory holds, and
// the monitor a person names, found with or without the view.
#ifndef UPTIMECTL_SESSION_STORED_TABLE_H
#define UPTIMECTL_SESSION_STORED_TABLE_H

#include <string>
#include <string_view>
#include <vector>

#include "session/engine_files.h"
#include "session/engine_session.h"
#include "session/view_parser.h"

namespace uptimectl {

// True for text of a monitor id's full length, 36 characters.
bool is_full_id(std::string_view typed) noexcept;

// Throws Failure when the session found the table hidden
// (EngineSession::table_hidden): one text the view cannot write (a name or
// target that is not valid UTF-8, a latency that is not a number) empties
// the whole view, and an unloadable monitors.json leaves it empty. The
// message names the stored monitors by full id, which the commands taking
// an ID still accept.
void refuse_hidden_table(const EngineSession &session);

// The engine's monitors view; refuse_hidden_table first.
std::vector<MonitorInfo> read_monitor_table(const EngineSession &session);

// A stored monitor's table fields (id, name, type, target, interval and its
// options) as a MonitorInfo with no result yet.
MonitorInfo stored_monitor_info(const StoredMonitor &m);

// The monitor a person means: a full id is taken as it stands, so a
// monitor stays reachable when the view is hidden; its row comes from the
// view when the view shows it, else only `id` is set and `name` is the id.
// Otherwise the full id, unique prefix or exact name (resolve_monitor)
// over the view. Throws Failure for an unknown id or name, an ambiguous
// prefix or name, or a hidden view.
MonitorInfo find_monitor(const EngineSession &session, const std::string &typed);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_STORED_TABLE_H
