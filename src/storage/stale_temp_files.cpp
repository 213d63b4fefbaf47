// Removing at start the temporary files that killed writers left in the
// storage directory and in every monitor's directory under data/.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "base/atomic_file.h"
#include "base/heartbeat_layout.h"
#include "base/owners.h"
#include "base/robust.h"
#include "storage/storage.h"

namespace ue {

namespace {

constexpr char REASONS_FILE_NAME[] = "reasons.dat";

constexpr const char *MONITOR_FILE_NAMES[] = {heartbeat_layout::FILE_NAME, REASONS_FILE_NAME};
constexpr const char *TOP_FILE_NAMES[] = {"config.json", "monitors.json"};

OwnedFd open_directory(int at, const char *path) noexcept {
    return OwnedFd(robust_openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The temporaries of a monitor's two files in its directory, which this
// closes.
void clear_monitor_files(OwnedFd dir) noexcept {
    remove_stale_temp_files(std::move(dir), MONITOR_FILE_NAMES, 2);
}

// An entry of data/ that may be a monitor's directory: the monitors' own,
// those of deleted monitors included, since their files stay too.
void clear_monitor_dir(int data_fd, const dirent &entry) noexcept {
    if (std::strcmp(entry.d_name, ".") == 0 || std::strcmp(entry.d_name, "..") == 0) return;
    if (entry.d_type != DT_DIR && entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return;
    clear_monitor_files(open_directory(data_fd, entry.d_name));
}

}  // namespace

// Runs with s_mutex held, inside start, before any file is read or written.
void clear_stale_temp_files() noexcept {
    OwnedFd storage = open_directory(AT_FDCWD, s_storage_dir);
    if (!storage) return;
    OwnedFd data = open_directory(storage.get(), "data");
    remove_stale_temp_files(std::move(storage), TOP_FILE_NAMES, 2);
    // data/ holds the files of the monitor whose id is empty, and every
    // monitor's directory.
    remove_stale_temp_files(std::move(data), MONITOR_FILE_NAMES, 2, clear_monitor_dir);
}

}  // namespace ue
