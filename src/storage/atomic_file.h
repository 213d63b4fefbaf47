// The one way the engine writes a file: whole or not at all.
//
// The content goes into a fresh temporary file beside the target
// ("<target>.tmp.<pid>.<n>", opened close-on-exec), every write is checked,
// the file is optionally synced, closed with its result checked, and then
// renamed over the target. On any failure the temporary file is removed and
// the target keeps its previous contents. The writer holds an advisory lock
// (flock) on its temporary file from its creation through the rename. A
// process killed in the middle leaves a temporary file behind, unlocked:
// the loaders read only the exact target names, so it is never taken for
// data, and the next start removes it (remove_stale_temp_files). The lock,
// not the pid in the name, tells a dead writer's file from a live one's,
// since pids repeat across containers that share a volume.
#ifndef UPTIME_STORAGE_ATOMIC_FILE_H
#define UPTIME_STORAGE_ATOMIC_FILE_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>

#include "core/raii.h"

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

// True when name is one of write_file_atomic's temporary names for the
// file named target in the same directory: "<target>.tmp.<digits>.<digits>".
bool is_temp_file_name(const char *name, const char *target) noexcept;

// Removes from the directory dir_fd the temporary files for any of the
// targets (count of them) whose writer is gone: those it can lock without
// waiting. A live writer's file, whatever process or container it runs in,
// is locked and stays; so do names of any other shape, each of which
// goes to each_other (when given) with the directory's descriptor. Reads
// the directory once, through dir itself, which it closes. Failures are
// ignored.
void remove_stale_temp_files(OwnedFd dir, const char *const *targets, int count,
                             void (*each_other)(int dir_fd, const dirent &entry) = nullptr) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_ATOMIC_FILE_H
