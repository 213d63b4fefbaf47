// The two steps every view shares: start a document with an empty list as its
// root, and at the end write it compactly into the view's fixed buffer.
#ifndef UPTIME_VIEWS_JSON_BUFFER_H
#define UPTIME_VIEWS_JSON_BUFFER_H

#include <yyjson.h>

#include "core/state.h"
#include "views/views.h"

namespace ue {

// Makes an empty array the root of doc and returns it; null when doc is null
// or the array cannot be made (the write then fails and leaves "[]").
yyjson_mut_val *set_list_root(yyjson_mut_doc *doc) noexcept;

// Writes doc without whitespace into buffer (JSON_BUFFER_SIZE bytes), always
// NUL-terminated: the whole text when it is shorter than JSON_BUFFER_SIZE,
// else its first JSON_BUFFER_SIZE - 1 bytes (no longer complete JSON);
// on_failure ("[]" unless given) when the write fails (no root, a NaN or infinite real, a string that is not
// UTF-8, memory exhausted). The written text is freed; doc stays the caller's.
// For a view's own buffer the caller holds s_mutex. Never fails.
void write_json_to_buffer(const yyjson_mut_doc *doc, char *buffer,
                          const char *on_failure = EMPTY_JSON_LIST) noexcept;

}  // namespace ue

#endif  // UPTIME_VIEWS_JSON_BUFFER_H
