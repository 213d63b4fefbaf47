// The engine's lifetime within one command: started on the storage directory
// when the session is made, saved and stopped when it ends, on every path.
#ifndef UPTIMECTL_ENGINE_SESSION_H
#define UPTIMECTL_ENGINE_SESSION_H

#include <string>

namespace uptimectl {

class EngineSession {
public:
    // Creates the storage directory when it is missing (throws Failure when it
    // cannot be made) and starts the engine on it.
    explicit EngineSession(const std::string &dir);
    ~EngineSession();
    EngineSession(const EngineSession &) = delete;
    EngineSession &operator=(const EngineSession &) = delete;

    const std::string &dir() const noexcept { return dir_; }

private:
    std::string dir_;
};

// Throws Failure with the engine's last error unless result is 0.
void check_engine(int result);

}  // namespace uptimectl

#endif  // UPTIMECTL_ENGINE_SESSION_H
