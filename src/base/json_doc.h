// Building a yyjson document where running out of memory is an exception
// (uptimectl's way; the engine, which never throws, checks each step).
#ifndef UPTIME_BASE_JSON_DOC_H
#define UPTIME_BASE_JSON_DOC_H

#include <yyjson.h>

#include <cstddef>
#include <new>
#include <optional>
#include <string>

#include "base/owners.h"

namespace ue {

// A new empty document; throws std::bad_alloc when there is no memory.
inline YyjsonMutDoc new_json_mut_doc() {
    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    if (!doc) throw std::bad_alloc();
    return doc;
}

// Adds a text member holding a copy of all of `value` (NULs included).
inline void json_add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                          const std::string &value) {
    yyjson_mut_obj_add(obj, yyjson_mut_str(doc, key), yyjson_mut_strncpy(doc, value.data(), value.size()));
}

// The document's text written with `flags`; nothing when yyjson cannot write
// it (no memory, or a text that is not UTF-8 unless the flags allow it).
inline std::optional<std::string> json_text(yyjson_mut_doc *doc, yyjson_write_flag flags) {
    std::size_t length = 0;
    YyjsonText text(yyjson_mut_write(doc, flags, &length));
    if (!text) return std::nullopt;
    return std::string(text.get(), length);
}

}  // namespace ue

#endif  // UPTIME_BASE_JSON_DOC_H
