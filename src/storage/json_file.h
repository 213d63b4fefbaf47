// The two JSON files' shared steps: a document written pretty and whole
// into its file, and a file read into a document.
#ifndef UPTIME_STORAGE_JSON_FILE_H
#define UPTIME_STORAGE_JSON_FILE_H

#include <yyjson.h>

#include "core/raii.h"

namespace ue {

// Writes doc with YYJSON_WRITE_PRETTY and the extra flags into path through
// write_file_atomic, synced. When no text can be made (a null doc, a value
// the flags refuse, memory exhausted) or the write fails, the file keeps its
// previous contents. Never throws.
void write_json_file(const char *path, const yyjson_mut_doc *doc, yyjson_write_flag extra_flags) noexcept;

// The document in path, read with the flags; null when the file is missing,
// unreadable or not JSON by those flags.
YyjsonDoc read_json_file(const char *path, yyjson_read_flag flags) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_JSON_FILE_H
