// Owners of the C resources every wing holds: a file descriptor and the two
// kinds of yyjson document, with the two steps every writer of a document
// repeats. One definition each, so that every wing does them the same way.
#ifndef UPTIMECTL_SESSION_OWNERS_H
#define UPTIMECTL_SESSION_OWNERS_H

#include <unistd.h>
#include <yyjson.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

namespace uptimectl {

// Closes its descriptor on scope exit; -1 owns nothing.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and returns close's own result, for a writer that must know
    // its data reached the file; never retried, as a retried close may close
    // a descriptor another thread just got.
    int close() noexcept { return ::close(release()); }

private:
    int fd_;
};

struct JsonDocFree {
    void operator()(yyjson_doc *doc) const noexcept { yyjson_doc_free(doc); }
};
struct JsonMutDocFree {
    void operator()(yyjson_mut_doc *doc) const noexcept { yyjson_mut_doc_free(doc); }
};
using JsonDoc = std::unique_ptr<yyjson_doc, JsonDocFree>;
using JsonMutDoc = std::unique_ptr<yyjson_mut_doc, JsonMutDocFree>;

// A new empty document; throws std::bad_alloc when there is no memory.
inline JsonMutDoc new_json_mut_doc() {
    JsonMutDoc doc(yyjson_mut_doc_new(nullptr));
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
    char *text = yyjson_mut_write(doc, flags, &length);
    if (text == nullptr) return std::nullopt;
    std::string out(text, length);
    std::free(text);
    return out;
}

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_OWNERS_H
