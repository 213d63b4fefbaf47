// The one way the engine writes a file: whole or not at all.
//
// The content goes into a fresh temporary file beside the target
// ("<target>.tmp.<pid>.<n>", opened close-on-exec), every write is checked,
// the file is optionally synced, closed with its result checked, and then
// renamed over the target. On any failure the temporary file is removed and
// the target keeps its previous contents. A process killed in the middle can
// leave a temporary file behind; the loaders read only the exact target
// names, so such a file is never taken for data.
#ifndef UPTIME_STORAGE_ATOMIC_FILE_H
#define UPTIME_STORAGE_ATOMIC_FILE_H

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>

namespace ue {

enum class FileSync { none, full };

// Writes the parts (one after another, as one vectored write where the
// system takes it) as the new content of path. True when the target now holds
// exactly that content. With written given, a true result also fills it with
// the target's status right after the rename, or sets its st_ino to 0 when
// the file at path is no longer the one written. Never throws; the caller
// needs no lock of its own beyond what guards the content.
bool write_file_atomic(const char *path, const iovec *parts, int part_count, FileSync sync,
                       struct stat *written = nullptr) noexcept;

// The same for one block of bytes.
bool write_file_atomic(const char *path, const void *data, std::size_t len, FileSync sync) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_ATOMIC_FILE_H
