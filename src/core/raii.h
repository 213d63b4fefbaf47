// Owners for the resources the engine borrows from its libraries and from
// the system, so that every path out of a function releases them.
#ifndef UPTIME_CORE_RAII_H
#define UPTIME_CORE_RAII_H

#include <yyjson.h>

#include <cstdlib>
#include <memory>

#include "core/robust.h"

namespace ue {

struct YyjsonMutDocFree {
    void operator()(yyjson_mut_doc *doc) const noexcept { yyjson_mut_doc_free(doc); }
};
// A mutable document, freed with everything built in it.
using YyjsonMutDoc = std::unique_ptr<yyjson_mut_doc, YyjsonMutDocFree>;

struct YyjsonDocFree {
    void operator()(yyjson_doc *doc) const noexcept { yyjson_doc_free(doc); }
};
// A document read from a text or a file, freed with all its values.
using YyjsonDoc = std::unique_ptr<yyjson_doc, YyjsonDocFree>;

struct MallocFree {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A text written by yyjson with the default allocator.
using YyjsonText = std::unique_ptr<char, MallocFree>;

// A file descriptor closed when its owner goes; -1 owns nothing. Where the
// result of the close matters, release() it and close it by hand.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) robust_close(fd_);
    }
    OwnedFd(const OwnedFd &) = delete;
    OwnedFd &operator=(const OwnedFd &) = delete;
    OwnedFd(OwnedFd &&other) noexcept : fd_(other.release()) {}
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership and returns the descriptor.
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace ue

#endif  // UPTIME_CORE_RAII_H
