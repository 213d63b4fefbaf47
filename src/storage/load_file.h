// Opening the storage files at start, and keeping aside one that is there
// but cannot be loaded, so that the writes that follow never replace data
// the engine failed to understand.
#ifndef UPTIME_STORAGE_LOAD_FILE_H
#define UPTIME_STORAGE_LOAD_FILE_H

#include "base/owners.h"
#include "base/set_aside.h"

namespace ue {

// What stands at a storage file's name.
enum class FoundFile {
    regular,    // a regular file, open for reading
    missing,    // nothing: it loads as absent
    directory,  // a directory: left in place, and writes to the name keep failing
    unusable,   // anything else, or a file that cannot be opened: to be set aside
};

// Opens path for reading without blocking (a FIFO or a device never holds
// the start up) and without becoming the controlling terminal. The
// descriptor is returned only for a regular file, judged on the open
// descriptor itself; otherwise -1, with `found` telling what is there.
// Never fails otherwise.
OwnedFd open_for_loading(const char *path, FoundFile &found) noexcept;
// The same for path relative to the directory dir_fd (or AT_FDCWD).
OwnedFd open_for_loading_at(int dir_fd, const char *path, FoundFile &found) noexcept;

// open_for_loading for a file loaded on its own: one there that is unusable
// is set aside at once. The descriptor of a regular file, else -1.
OwnedFd open_or_set_aside(const char *path) noexcept;

// open_or_set_aside for the file `name` of the monitor's directory, opened
// through dir_fd, that directory's descriptor, or by its whole path when
// dir_fd is -1. Kept aside, it goes by its whole path.
OwnedFd open_monitor_file(int dir_fd, const char *id, const char *name) noexcept;
// Sets aside that file, found unloadable once open.
void set_aside_monitor_file(const char *id, const char *name) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_LOAD_FILE_H
