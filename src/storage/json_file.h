// The two JSON files' shared steps: a document written pretty and whole
// into its file, and a file read into a document.
#ifndef UPTIME_STORAGE_JSON_FILE_H
#define UPTIME_STORAGE_JSON_FILE_H

#include <yyjson.h>

#include "base/owners.h"

namespace ue {

// Writes doc with YYJSON_WRITE_PRETTY and the extra flags into path through
// write_file_atomic, synced. When no text can be made (a null doc, a value
// the flags refuse, memory exhausted) or the write fails, the file keeps its
// previous contents. Never throws.
void write_json_file(const char *path, const yyjson_mut_doc *doc, yyjson_write_flag extra_flags) noexcept;

// The largest JSON file the loaders read; a larger one is unreadable.
inline constexpr long long JSON_FILE_LIMIT = 64LL << 20;

// The document in path, read at start with the flags, when its root is of
// root_type (YYJSON_TYPE_OBJ, YYJSON_TYPE_ARR); null otherwise. A missing file
// or a directory is left as it is; anything else that gives no such document
// (not a regular file, an I/O error, more than JSON_FILE_LIMIT bytes, not JSON
// by those flags, another root) is set aside with set_aside_unloadable. Never
// throws.
YyjsonDoc load_json_file(const char *path, yyjson_read_flag flags, yyjson_type root_type) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_JSON_FILE_H
