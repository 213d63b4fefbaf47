// The engine's lifetime within one command: started on the storage directory
// when the session is made, saved and stopped when it ends, on every path.
// One session at a time owns a directory: the engine saves its whole table
// when it stops, so a second process on the same directory would overwrite
// the first one's changes.
#ifndef UPTIMECTL_SESSION_ENGINE_SESSION_H
#define UPTIMECTL_SESSION_ENGINE_SESSION_H

#include <string>

namespace uptimectl {

class EngineSession {
public:
    // Creates the storage directory when it is missing (throws Failure when it
    // cannot be made), takes the directory's lock (throws Failure when another
    // uptimectl holds it) and starts the engine on it.
    explicit EngineSession(const std::string &dir);
    ~EngineSession();
    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;

    const std::string &dir() const noexcept { return dir_; }

private:
    std::string dir_;
    int lock_fd_ = -1;
};

// Throws Failure with the engine's last error unless result is 0.
void check_engine(int result);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_ENGINE_SESSION_H
