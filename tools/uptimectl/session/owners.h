// Owners of the C resources every wing holds: a file descriptor and the two
// kinds of yyjson document. One definition each, so that every wing frees
// them the same way.
#ifndef UPTIMECTL_SESSION_OWNERS_H
#define UPTIMECTL_SESSION_OWNERS_H

#include <unistd.h>
#include <yyjson.h>

#include <memory>
#include <new>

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

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_OWNERS_H
