// Confirming that a command's change reached the disk. The engine reports
// no file errors (a full disk, a directory where a file belongs), so each
// check saves the state and reads back the one thing the command changed.
// Each throws Failure naming the change and the likely reason when it is
// not on disk.
#ifndef UPTIMECTL_SESSION_READBACK_H
#define UPTIMECTL_SESSION_READBACK_H

#include <cstdint>
#include <string>
#include <vector>

#include "session/engine_session.h"

namespace uptimectl {

// monitors.json lists the monitor (present) or no longer does.
void confirm_monitor_saved(const EngineSession &session, const std::string &id, bool present);

// monitors.json lists exactly the monitors of the engine's view, in its
// order and as the view shows them (name, type, target, interval): after a
// change of many monitors at once, edits in place included.
void confirm_table_saved(const EngineSession &session);

// config.json holds the webhook URL; "" for none.
void confirm_webhook_saved(const EngineSession &session, const std::string &url);

// A heartbeat a command just recorded: its monitor, status and time, or
// the earliest time it can have when the engine chose it (a check).
struct RecordedBeat {
    std::string id;
    int32_t status = 0;
    int64_t time = 0;
    bool exact_time = true;
};

// Reloads the engine from disk (session.reload()), after which each
// monitor's newest heartbeat must be the one recorded.
void confirm_heartbeats_saved(EngineSession &session, const std::vector<RecordedBeat> &beats);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_READBACK_H
