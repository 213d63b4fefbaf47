// The view first; the stored file only to tell an empty table from a
// hidden one.
#include "session/stored_table.h"

#include <fmt/format.h>

#include "failure.h"
#include "session/engine_files.h"
#include "session/id_resolve.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

constexpr std::size_t FULL_ID_LENGTH = UPTIME_ID_BUFFER_SIZE - 1;

// Failure when the session found the table hidden.
void refuse_hidden(const EngineSession &session) {
    if (!session.table_hidden()) return;
    const StoredTable stored = read_stored_table(session.dir());
    if (!stored.readable)
        throw Failure(
            fmt::format("the engine shows no monitors, but '{}/monitors.json' is there and could not be "
                        "loaded; it is left "
                        "as it is",
                        session.dir()));
    std::string listed;
    for (const StoredMonitor &m : stored.monitors) listed += fmt::format("\n  {}  {}", m.id, m.name);
    throw Failure(fmt::format(
        "the engine shows no monitors, but '{}/monitors.json' holds {}: a name or target that is not valid "
        "UTF-8, or a latency that is not a number, hides the whole table. delete, check, record and "
        "history still take a full id:{}",
        session.dir(), stored.monitors.size(), listed));
}

}  // namespace

bool is_full_id(std::string_view typed) noexcept {
    return typed.size() == FULL_ID_LENGTH;
}

void refuse_hidden_table(const EngineSession &session) {
    refuse_hidden(session);
}

std::vector<MonitorInfo> read_monitor_table(const EngineSession &session) {
    refuse_hidden(session);
    return read_monitors();
}

MonitorInfo find_monitor(const EngineSession &session, const std::string &typed) {
    if (!is_full_id(typed)) return resolve_monitor(read_monitor_table(session), typed);
    const std::vector<MonitorInfo> view = read_monitors();
    for (const MonitorInfo &m : view)
        if (m.id == typed) return m;
    if (!session.table_hidden()) return resolve_monitor(view, typed);  // a name that long, or nothing
    // The view is hidden: the engine's own calls will tell whether the id
    // is known.
    MonitorInfo m;
    m.id = typed;
    m.name = typed;
    return m;
}

MonitorInfo stored_monitor_info(const StoredMonitor &m) {
    MonitorInfo info;
    info.id = m.id;
    info.name = m.name;
    info.type = m.type;
    info.target = m.target;
    info.interval_sec = m.interval_sec;
    info.options_json = m.options_json;
    return info;
}

}  // namespace uptimectl
