// Reading what the engine keeps in its storage directory beside its views:
// the monitor ids and names of monitors.json, and the files it set aside
// because it could not load them. The host reads these only to tell the
// user what the views cannot (a table the view hides, a table that starts
// empty because its file was unloadable) and to confirm that a change
// reached the disk; they depend on the files' format and nothing else.
#ifndef UPTIMECTL_SESSION_ENGINE_FILES_H
#define UPTIMECTL_SESSION_ENGINE_FILES_H

#include <string>
#include <vector>

namespace uptimectl {

struct StoredMonitor {
    std::string id;
    std::string name;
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

// Why `path` in `dir` may not have been written, for a message: "it is a
// directory", "no space is left on the device", or a plain "it could not
// be written".
std::string unwritten_reason(const std::string &dir, const std::string &path);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_ENGINE_FILES_H
