// Writing and reading the JSON files (see json_file.h).
#include "storage/json_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "base/atomic_file.h"
#include "base/robust.h"
#include "storage/load_file.h"

namespace ue {

void write_json_file(const char *path, const yyjson_mut_doc *doc, yyjson_write_flag extra_flags) noexcept {
    if (doc == nullptr) return;
    std::size_t len = 0;
    YyjsonText text(yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY | extra_flags, nullptr, &len, nullptr));
    if (!text) return;
    write_file_atomic(path, text.get(), len, FileSync::full);
}

namespace {

// The file's text, up to JSON_FILE_LIMIT bytes; false when it cannot be
// read whole or is larger.
bool read_text(int fd, std::string &text) {
    char chunk[16384];
    for (;;) {
        const ssize_t n = robust_read(fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) return false;
        if (static_cast<long long>(text.size()) + n > JSON_FILE_LIMIT) return false;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

// Read through a close-on-exec descriptor of our own, so a child that the
// host starts meanwhile never inherits the file.
YyjsonDoc read_document(const char *path, yyjson_read_flag flags, FoundFile &found) noexcept {
    OwnedFd fd = open_for_loading(path, found);
    if (!fd) return YyjsonDoc();
    try {
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || st.st_size > JSON_FILE_LIMIT) return YyjsonDoc();
        std::string text;
        if (!read_text(fd.get(), text)) return YyjsonDoc();
        // Without YYJSON_READ_INSITU the text is only read, never changed.
        return YyjsonDoc(yyjson_read_opts(text.data(), text.size(), flags, nullptr, nullptr));
    } catch (const std::bad_alloc &) {
        return YyjsonDoc();
    }
}

}  // namespace

YyjsonDoc load_json_file(const char *path, yyjson_read_flag flags, yyjson_type root_type) noexcept {
    FoundFile found = FoundFile::missing;
    YyjsonDoc doc = read_document(path, flags, found);
    if (!doc) {
        if (found != FoundFile::missing && found != FoundFile::directory) set_aside_unloadable(path);
        return doc;
    }
    if (yyjson_get_type(yyjson_doc_get_root(doc.get())) != root_type) {
        set_aside_unloadable(path);
        return YyjsonDoc();
    }
    return doc;
}

}  // namespace ue
