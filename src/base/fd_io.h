// Whole transfers over a file descriptor: vectored reads and writes that go
// on after short transfers and interrupted calls.
#ifndef UPTIME_BASE_FD_IO_H
#define UPTIME_BASE_FD_IO_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace ue {

inline constexpr int MAX_IO_PARTS = 8;

// Writes every byte of the parts (at most MAX_IO_PARTS), in order. False on
// the first failure, with some of the bytes possibly written. Never throws.
bool write_all(int fd, const iovec *parts, int part_count) noexcept;

// Reads into the parts (at most MAX_IO_PARTS), in order, until they are
// full or the file ends. The number of bytes read, or -1 on a failure.
ssize_t read_all(int fd, const iovec *parts, int part_count) noexcept;

// Writes all len bytes at offset, going on after short and interrupted
// writes. False on the first failure, with some bytes possibly written.
bool pwrite_all(int fd, const void *data, std::size_t len, off_t offset) noexcept;

// Reads up to len bytes at offset until they are all in or the file ends.
// The number of bytes read, or -1 on a failure.
ssize_t pread_all(int fd, void *data, std::size_t len, off_t offset) noexcept;

}  // namespace ue

#endif  // UPTIME_BASE_FD_IO_H
