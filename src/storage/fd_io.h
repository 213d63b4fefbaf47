// Whole transfers over a file descriptor: vectored reads and writes that go
// on after short transfers and interrupted calls.
#ifndef UPTIME_STORAGE_FD_IO_H
#define UPTIME_STORAGE_FD_IO_H

#include <sys/types.h>
#include <sys/uio.h>

namespace ue {

inline constexpr int MAX_IO_PARTS = 8;

// Writes every byte of the parts (at most MAX_IO_PARTS), in order. False on
// the first failure, with some of the bytes possibly written. Never throws.
bool write_all(int fd, const iovec *parts, int part_count) noexcept;

// Reads into the parts (at most MAX_IO_PARTS), in order, until they are
// full or the file ends. The number of bytes read, or -1 on a failure.
ssize_t read_all(int fd, const iovec *parts, int part_count) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_FD_IO_H
