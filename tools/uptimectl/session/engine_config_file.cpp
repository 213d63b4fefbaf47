// config.json read with yyjson, as the engine wrote it.
#include "session/engine_config_file.h"

#include <yyjson.h>

#include "base/owners.h"
#include "session/engine_files.h"

namespace uptimectl {

// Parses the file through read_engine_json and returns a copy of the string, since the yyjson
// values die with doc.
std::optional<std::string> read_webhook_url(const std::string &dir) {
    const std::string path = dir + "/config.json";
    const ue::YyjsonDoc doc = read_engine_json(path);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    // yyjson's type checks are false for null, so a failed read ends here too.
    if (!yyjson_is_obj(root)) return std::nullopt;
    yyjson_val *url = yyjson_obj_get(root, "webhook_url");
    if (!yyjson_is_str(url) || yyjson_get_len(url) == 0) return std::nullopt;
    return std::string(yyjson_get_str(url), yyjson_get_len(url));
}

}  // namespace uptimectl
