// Reading what the engine keeps in its storage directory beside its views:
// the monitor ids and names of monitors.json, and the files it set aside
// because it could not load them. The host reads these only to tell the
// user what the views cannot (a table the view hides, a table that starts
// empty because its file was unloadable) and to confirm that a change
// reached the disk; they depend on the files' format and nothing else.
#ifndef UPTIMECTL_SESSION_ENGINE_FILES_H
#define UPTIMECTL_SESSION_ENGINE_FILES_H

#include <cstdint>
#include <string>
#include <vector>

#include "base/owners.h"

namespace uptimectl {

// The JSON document in one of the engine's files, read as the engine reads
// it: without blocking, only a regular file, at most 64 MiB. Null for a
// missing file and for anything else (a directory or a FIFO in its place,
// an I/O error, a larger file, not JSON). Never throws.
ue::YyjsonDoc read_engine_json(const std::string &path) noexcept;

struct StoredMonitor {
    std::string id;
    std::string name;
    int64_t type = 0;
    std::string target;
    int64_t interval_sec = 0;
    std::string options_json{};  // its "options" member as written, header values in clear; "" for none
};

struct StoredTable {
    bool present = false;   // monitors.json exists
    bool readable = false;  // and is a JSON array
    std::vector<StoredMonitor> monitors;
    // True when the file may hold monitors: it lists some, or it exists and
    // cannot be read.
    bool holds_monitors() const noexcept { return present && (!readable || !monitors.empty()); }
};

// The monitors of <dir>/monitors.json in file order.
StoredTable read_stored_table(const std::string &dir);

// Paths of the files named "<name>.unreadable.<time>" in the directory and
// in each monitor's directory under data/, sorted. Never fails: a directory
// that cannot be listed adds nothing.
std::vector<std::string> set_aside_files(const std::string &dir);

// Removes data/<id>/ of each monitor in `ids` that left the table, once the
// table without it is on disk: only for a full-length id that no monitor
// of <dir>/monitors.json (which must be readable) still has, only the
// files the engine writes there (heartbeats.dat, its temporary files and
// set-aside copies) and then the directory when that left it empty. No
// symbolic link is followed: a link in the place of the directory, or of
// data/, is left alone. Never fails; what cannot be removed stays.
void remove_monitor_data(const std::string &dir, const std::vector<std::string> &ids);

// Why `path` in `dir` may not have been written, for a message: "it is a
// directory", "no space is left on the device", or a plain "it could not
// be written".
std::string unwritten_reason(const std::string &dir, const std::string &path);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_ENGINE_FILES_H
