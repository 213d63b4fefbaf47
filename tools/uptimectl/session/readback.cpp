// Each confirmation saves first: the engine's own writes after an add or a
// check may have failed, and a save is its one more attempt.
#include "session/readback.h"

#include <fmt/format.h>

#include <algorithm>

#include "failure.h"
#include "session/engine_config_file.h"
#include "session/engine_files.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// A zero return does not prove that a given file was written, so the callers go on to read the
// file back.
void save() {
    if (uptime_save_state() != 0) throw Failure(std::string("cannot save: ") + uptime_last_error());
}

[[noreturn]] void not_saved(const EngineSession &session, const std::string &what, const std::string &file) {
    const std::string path = session.dir() + "/" + file;
    throw Failure(fmt::format("{} did not reach the disk: '{}' was not written ({})", what, path,
                              unwritten_reason(session.dir(), path)));
}

}  // namespace

// One comparison serves both directions: after an add the id must be in the table read from disk,
// after a deletion it must be gone.
void confirm_monitor_saved(const EngineSession &session, const std::string &id, bool present) {
    save();
    const std::vector<StoredMonitor> stored = read_stored_table(session.dir()).monitors;
    const bool listed =
        std::any_of(stored.begin(), stored.end(), [&](const StoredMonitor &m) { return m.id == id; });
    if (listed != present)
        not_saved(session, present ? "the new monitor " + id : "the deletion of " + id, "monitors.json");
}

void confirm_table_saved(const EngineSession &session) {
    save();
    const std::vector<StoredMonitor> stored = read_stored_table(session.dir()).monitors;
    const std::vector<MonitorInfo> view = read_monitors();
    // The form of std::equal with both ends also compares the lengths, so a monitor missing or
    // left over at the end of the file fails the check, as does a different order.
    const bool same = std::equal(stored.begin(), stored.end(), view.begin(), view.end(),
                                 [](const StoredMonitor &s, const MonitorInfo &m) {
                                     return s.id == m.id && s.name == m.name && s.type == m.type &&
                                            s.target == m.target && s.interval_sec == m.interval_sec;
                                 });
    if (!same) not_saved(session, "the changed monitors", "monitors.json");
}

void confirm_webhook_saved(const EngineSession &session, const std::string &url) {
    save();
    // No stored URL counts as the empty one, so a cleared webhook passes whether the file has no
    // URL or an empty text.
    if (read_webhook_url(session.dir()).value_or("") != url)
        not_saved(session, url.empty() ? "clearing the webhook" : "the webhook URL", "config.json");
}

void confirm_heartbeats_saved(EngineSession &session, const std::vector<RecordedBeat> &beats) {
    save();
    // Without the reload the engine would answer from memory, where the beat is present even if
    // its file was never written. The save has to come first, since the reload keeps only what is
    // on disk.
    session.reload();
    for (const RecordedBeat &beat : beats) {
        // Only the newest heartbeat is looked at, so the list should hold one beat per monitor,
        // the last one recorded. A status of 257 is matched by a stored 1, as both have the low
        // byte 1.
        const std::vector<HeartbeatInfo> newest = read_heartbeats(beat.id, 1);
        // The history keeps a status's low 8 bits.
        const bool found =
            !newest.empty() && (newest.back().status & 0xFF) == (beat.status & 0xFF) &&
            (beat.exact_time ? newest.back().time == beat.time : newest.back().time >= beat.time);
        if (!found) not_saved(session, "the result for " + beat.id, "data/" + beat.id + "/heartbeats.dat");
    }
}

}  // namespace uptimectl
