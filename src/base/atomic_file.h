// The one way the engine and uptimectl write a file: whole or not at all.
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
#ifndef UPTIME_BASE_ATOMIC_FILE_H
#define UPTIME_BASE_ATOMIC_FILE_H

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>

#include "base/owners.h"

namespace ue {

enum class FileSync { none, full };

// Every file the engine stores is readable by its owner's group and no one
// else, whatever the umask (which can only narrow a creation mode).
inline constexpr mode_t PRIVATE_FILE_MODE = 0640;

// Writes the parts (one after another, as one vectored write where the
// system takes it) as the new content of path. True when the target now holds
// exactly that content. With written given, a true result also fills it with
// the target's status right after the rename, or sets its st_ino to 0 when
// the file at path is no longer the one written. Never throws; the caller
// needs no lock of its own beyond what guards the content.
// The new file is created with mode (less the umask). A path longer than
// PATH_MAX fails.
bool write_file_atomic(const char *path, const iovec *parts, int part_count, FileSync sync,
                       struct stat *written = nullptr, mode_t mode = PRIVATE_FILE_MODE) noexcept;

// The same for one block of bytes.
bool write_file_atomic(const char *path, const void *data, std::size_t len, FileSync sync,
                       mode_t mode = PRIVATE_FILE_MODE) noexcept;

// Which leftover names a sweep takes for temporary files: write_file_atomic's
// own, or those and also "<target>.tmp.<digits>", the name an earlier
// uptimectl gave its one temporary file, unlocked.
enum class TempNames { own, own_and_pid_only };

// True when name is one of write_file_atomic's temporary names for the
// file named target in the same directory: "<target>.tmp.<digits>.<digits>"
// (or, with own_and_pid_only, "<target>.tmp.<digits>" as well).
bool is_temp_file_name(const char *name, const char *target, TempNames names = TempNames::own) noexcept;

// Removes from the directory dir_fd the temporary files for target whose
// writer is gone: those it can lock without waiting. A live writer's file,
// whatever process or container it runs in, is locked and stays; so do
// names of any other shape. Failures are ignored.
void remove_stale_temp_files(int dir_fd, const char *target, TempNames names = TempNames::own) noexcept;

// Called with each name of a listing that is not a temporary file of the
// targets, the directory's descriptor and the entry's type (a DT_ value).
using OtherEntry = void (*)(void *context, int dir_fd, const char *name, unsigned char type);

// The same for any of the targets (count of them) in the directory dir_fd,
// read once through that descriptor, from its offset to the end, with no
// descriptor or buffer of its own: the caller keeps dir_fd (and may open the
// directory's files through it next). Each name of any other shape goes to
// each_other (when given) with context.
void remove_stale_temp_files(int dir_fd, const char *const *targets, int count,
                             OtherEntry each_other = nullptr, void *context = nullptr,
                             TempNames names = TempNames::own) noexcept;

}  // namespace ue

#endif  // UPTIME_BASE_ATOMIC_FILE_H
