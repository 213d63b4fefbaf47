// Whole vectored transfers (see fd_io.h); the retries of interrupted calls
// are base/robust.h's.
#include "base/fd_io.h"

#include <cstddef>

#include "base/robust.h"

namespace ue {

namespace {

// The parts still to transfer, with the empty ones left out.
struct PendingParts {
    // A copy, because advance changes addresses and lengths while the caller's array is const and
    // stays as given.
    iovec parts[MAX_IO_PARTS];
    int count = 0;
    // Parts before this index are fully transferred; it never passes count, and reaching count
    // means done.
    int first = 0;

    PendingParts(const iovec *given, int given_count) noexcept {
        // An empty part must not get in: a transfer of nothing but empty parts returns 0, which
        // write_all takes for a failure and read_all for the end of the file.
        for (int i = 0; i < given_count && i < MAX_IO_PARTS; i++)
            if (given[i].iov_len > 0) parts[count++] = given[i];
    }
    bool done() const noexcept { return first == count; }
    iovec *next() noexcept { return parts + first; }
    int left() const noexcept { return count - first; }
    // Moves past n bytes that were transferred.
    void advance(std::size_t n) noexcept {
        while (first < count && n >= parts[first].iov_len) n -= parts[first++].iov_len;
        // With parts of 10 and 20 bytes and n = 15, the loop passes the first part and leaves n =
        // 5, so the second now starts 5 bytes later with 15 left.
        if (first < count) {
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + n;
            parts[first].iov_len -= n;
        }
    }
};

}  // namespace

bool write_all(int fd, const iovec *parts, int part_count) noexcept {
    // Refused here because PendingParts would silently drop the parts beyond its array.
    if (part_count > MAX_IO_PARTS) return false;
    PendingParts pending(parts, part_count);
    while (!pending.done()) {
        ssize_t n = robust_writev(fd, pending.next(), pending.left());
        // Zero counts as a failure too, since bytes are still pending and a retry without progress
        // could loop forever.
        if (n <= 0) return false;
        pending.advance(static_cast<std::size_t>(n));
    }
    return true;
}

ssize_t read_all(int fd, const iovec *parts, int part_count) noexcept {
    if (part_count > MAX_IO_PARTS) return -1;
    PendingParts pending(parts, part_count);
    ssize_t total = 0;
    while (!pending.done()) {
        ssize_t n = robust_readv(fd, pending.next(), pending.left());
        if (n < 0) return -1;
        // The end of the file is no error: the total comes back short, and the caller has to
        // compare it with what it asked for.
        if (n == 0) break;
        total += n;
        pending.advance(static_cast<std::size_t>(n));
    }
    return total;
}

bool pwrite_all(int fd, const void *data, std::size_t len, off_t offset) noexcept {
    const char *at = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = robust_pwrite(fd, at, len, offset);
        if (n <= 0) return false;
        at += n;
        len -= static_cast<std::size_t>(n);
        // Pointer, length and offset move together, so after a short write of 3 bytes out of 10
        // the next call writes the other 7 at offset + 3.
        offset += n;
    }
    return true;
}

ssize_t pread_all(int fd, void *data, std::size_t len, off_t offset) noexcept {
    char *at = static_cast<char *>(data);
    ssize_t total = 0;
    while (len > 0) {
        ssize_t n = robust_pread(fd, at, len, offset);
        // A failure after some successful reads still gives -1, and the count so far is lost.
        if (n < 0) return -1;
        if (n == 0) break;
        at += n;
        len -= static_cast<std::size_t>(n);
        offset += n;
        total += n;
    }
    return total;
}

}  // namespace ue
