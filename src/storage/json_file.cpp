// Writing and reading the JSON files (see json_file.h).
#include "storage/json_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "storage/atomic_file.h"

namespace ue {

void write_json_file(const char *path, const yyjson_mut_doc *doc, yyjson_write_flag extra_flags) noexcept {
    if (doc == nullptr) return;
    std::size_t len = 0;
    YyjsonText text(yyjson_mut_write_opts(doc, YYJSON_WRITE_PRETTY | extra_flags, nullptr, &len, nullptr));
    if (!text) return;
    write_file_atomic(path, text.get(), len, FileSync::full);
}

// Read through a close-on-exec descriptor of our own, so a child that the
// host starts meanwhile never inherits the file.
YyjsonDoc read_json_file(const char *path, yyjson_read_flag flags) noexcept {
    OwnedFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return YyjsonDoc();
    try {
        std::string text;
        char chunk[16384];
        for (;;) {
            const ssize_t n = read(fd.get(), chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return YyjsonDoc();  // unreadable (a directory, an I/O error): absent
            }
            text.append(chunk, static_cast<std::size_t>(n));
        }
        // Without YYJSON_READ_INSITU the text is only read, never changed.
        return YyjsonDoc(yyjson_read_opts(text.data(), text.size(), flags, nullptr, nullptr));
    } catch (const std::bad_alloc &) {
        return YyjsonDoc();
    }
}

}  // namespace ue
