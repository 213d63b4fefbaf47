// Starts and stops the engine for one command, and turns its failures into
// Failure exceptions carrying the engine's own message.
#include "engine_session.h"

#include <filesystem>
#include <system_error>

#include "commands.h"
#include "uptime_engine.h"

namespace uptimectl {

EngineSession::EngineSession(const std::string &dir) : dir_(dir) {
    // The engine ignores a directory it cannot create, so a host that wants
    // to say why has to make it first.
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec || !std::filesystem::is_directory(dir_, ec))
        throw Failure("cannot create storage directory '" + dir_ +
                      "': " + (ec ? ec.message() : std::string("not a directory")));
    uptime_engine_init(dir_.c_str());
}

EngineSession::~EngineSession() {
    uptime_engine_cleanup();
}

void check_engine(int result) {
    if (result != 0) throw Failure(uptime_last_error());
}

}  // namespace uptimectl
