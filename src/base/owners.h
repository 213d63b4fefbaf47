// Owners for the resources the engine and uptimectl borrow from their
// libraries and from the system, so that every path out of a function
// releases them. One template, Owner, with one small traits type per kind
// of resource: what "owns nothing" is and how the resource is let go.
#ifndef UPTIME_BASE_OWNERS_H
#define UPTIME_BASE_OWNERS_H

#include <curl/curl.h>
#include <netdb.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "base/robust.h"

namespace ue {

// Holds one resource and lets it go (Traits::free) when the owner goes or
// takes another. Traits gives the handle type, the value that owns nothing
// (none) and free, which is never called on none.
template <typename Traits>
class Owner {
public:
    using Handle = typename Traits::Handle;

    explicit Owner(Handle handle = Traits::none) noexcept : handle_(handle) {}
    // An owner of nothing, as null converts to one for pointer handles.
    Owner(std::nullptr_t) noexcept requires std::is_pointer_v<Handle> : handle_(Traits::none) {}
    ~Owner() { reset(); }
    Owner(const Owner &) = delete;
    Owner &operator=(const Owner &) = delete;
    Owner(Owner &&other) noexcept : handle_(other.release()) {}
    Owner &operator=(Owner &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != Traits::none; }
    Handle operator->() const noexcept requires std::is_pointer_v<Handle> { return handle_; }
    auto &operator*() const noexcept requires std::is_pointer_v<Handle> { return *handle_; }
    bool operator==(std::nullptr_t) const noexcept requires std::is_pointer_v<Handle> {
        return handle_ == nullptr;
    }
    // Gives up ownership and returns the handle.
    Handle release() noexcept {
        const Handle handle = handle_;
        handle_ = Traits::none;
        return handle;
    }
    // Lets the held resource go and holds handle instead.
    void reset(Handle handle = Traits::none) noexcept {
        const Handle old = handle_;
        handle_ = handle;
        if (old != Traits::none) Traits::free(old);
    }

private:
    Handle handle_;
};

struct FdTraits {
    using Handle = int;
    static constexpr int none = -1;
    static void free(int fd) noexcept { robust_close(fd); }
};
// A file descriptor closed when its owner goes; -1 owns nothing. Where the
// result of the close matters, release() it and robust_close it by hand.
using OwnedFd = Owner<FdTraits>;

// Traits for a handle that a C function of one argument frees.
template <typename T, void (*Free)(T *)>
struct PointerTraits {
    using Handle = T *;
    static constexpr T *none = nullptr;
    static void free(T *handle) noexcept { Free(handle); }
};

inline void free_yyjson_mut_doc(yyjson_mut_doc *doc) noexcept {
    yyjson_mut_doc_free(doc);
}
inline void free_yyjson_doc(yyjson_doc *doc) noexcept {
    yyjson_doc_free(doc);
}
inline void free_malloced_text(char *text) noexcept {
    std::free(text);
}

// A mutable document, freed with everything built in it.
using YyjsonMutDoc = Owner<PointerTraits<yyjson_mut_doc, free_yyjson_mut_doc>>;
// A document read from a text or a file, freed with all its values.
using YyjsonDoc = Owner<PointerTraits<yyjson_doc, free_yyjson_doc>>;
// A text written by yyjson with the default allocator.
using YyjsonText = Owner<PointerTraits<char, free_malloced_text>>;
// A libcurl easy handle and a list of header lines.
using CurlEasy = Owner<PointerTraits<CURL, curl_easy_cleanup>>;
using CurlHeaderList = Owner<PointerTraits<curl_slist, curl_slist_free_all>>;
// Adds one line to the list: true when it did; on failure the list stays as
// it was.
inline bool append_header(CurlHeaderList &list, const char *line) noexcept {
    curl_slist *head = curl_slist_append(list.get(), line);
    if (head == nullptr) return false;
    (void)list.release();
    list.reset(head);
    return true;
}

// A resolver result list.
using AddrInfoList = Owner<PointerTraits<addrinfo, freeaddrinfo>>;

}  // namespace ue

#endif  // UPTIME_BASE_OWNERS_H
