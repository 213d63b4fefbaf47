// Reading config.json, a file the engine owns and writes (engine_files.h
// reads the others the host needs to see beside the public header).
// The public interface can set the webhook URL but not tell it, so showing
// the URL means reading the engine's file; this depends on that file's
// format and on nothing else of the engine.
#ifndef UPTIMECTL_SESSION_ENGINE_CONFIG_FILE_H
#define UPTIMECTL_SESSION_ENGINE_CONFIG_FILE_H

#include <optional>
#include <string>

namespace uptimectl {

// The "webhook_url" of <dir>/config.json; nothing when the file or the member
// is missing, the file is not a JSON object, or the URL is empty.
std::optional<std::string> read_webhook_url(const std::string &dir);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_ENGINE_CONFIG_FILE_H
