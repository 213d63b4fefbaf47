// The engine's lifetime within one command: started on the storage directory
// when the session is made, saved and stopped when it ends, on every path.
// One session at a time owns a directory: the engine saves its whole table
// when it stops, so a second process on the same directory would overwrite
// the first one's changes.
#ifndef UPTIMECTL_SESSION_ENGINE_SESSION_H
#define UPTIMECTL_SESSION_ENGINE_SESSION_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "failure.h"

namespace uptimectl {

// The longest storage directory path the engine keeps whole; it would cut
// a longer one, and then lock and use another directory than this host.
constexpr std::size_t MAX_DIR_BYTES = 511;

// The modes of what uptimectl makes in a storage directory, as the engine
// makes its own: private to the owner and group whatever the umask (which
// can only narrow them).
constexpr mode_t PRIVATE_DIR_MODE = 0750;
constexpr mode_t PRIVATE_FILE_MODE = 0640;

// Throws Failure when other users than the owner (its group or anyone) may
// write to the directory `dir`: they could replace the table, the webhook or
// the control socket. A directory that is missing passes.
void refuse_open_directory(const std::string &dir);

// The storage directory is locked by another uptimectl: a daemon, or a
// command under way.
class DirectoryInUse : public Failure {
public:
    using Failure::Failure;
};

class EngineSession {
public:
    // Creates the storage directory when it is missing (mode PRIVATE_DIR_MODE;
    // its parents as the umask makes them) and throws Failure when it cannot
    // be made or others may write to it (refuse_open_directory); takes the directory's lock (throws Failure
    // when another uptimectl holds it), starts the engine on it and compares its monitors view with
    // monitors.json (table_hidden).
    explicit EngineSession(const std::string &dir);
    ~EngineSession();
    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;

    const std::string &dir() const noexcept { return dir_; }

    // True when the engine's monitors view came up empty while monitors.json
    // holds monitors or cannot be read: a text the view cannot write hides
    // the table, or the file did not load. Such a session never saves at
    // its end, so the stored table stays as it is.
    bool table_hidden() const noexcept { return table_hidden_; }

    // Stops the engine (which saves) and starts it again on the directory,
    // so what it holds afterwards is what the disk held.
    void reload();

private:
    std::string dir_;
    int lock_fd_ = -1;
    bool table_hidden_ = false;
};

// Throws Failure with the engine's last error unless result is 0.
void check_engine(int result);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_ENGINE_SESSION_H
