// Writing and reading the JSON files (see json_file.h).
#include "storage/json_file.h"

#include "storage/atomic_file.h"

namespace ue {

void write_json_file(const char *path, const yyjson_mut_doc *doc, yyjson_write_flag extra_flags) noexcept {
    if (doc == nullptr) return;
    std::size_t len = 0;
    YyjsonText text(yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY | extra_flags, nullptr, &len, nullptr));
    if (!text) return;
    write_file_atomic(path, text.get(), len, FileSync::full);
}

YyjsonDoc read_json_file(const char *path, yyjson_read_flag flags) noexcept {
    return YyjsonDoc(yyjson_read_file(path, flags, nullptr, nullptr));
}

}  // namespace ue
