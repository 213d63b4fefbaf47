// Removing at start the temporary files that killed writers left in the
// storage directory and in every monitor's directory under data/.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "base/atomic_file.h"
#include "base/heartbeat_layout.h"
#include "base/owners.h"
#include "base/robust.h"
#include "storage/storage.h"

namespace ue {

namespace {

constexpr char REASONS_FILE_NAME[] = "reasons.dat";

// The temporaries of a monitor's two files in its directory.
void clear_monitor_files(int dir_fd) noexcept {
    remove_stale_temp_files(dir_fd, heartbeat_layout::FILE_NAME);
    remove_stale_temp_files(dir_fd, REASONS_FILE_NAME);
}

OwnedFd open_directory(int at, const char *path) noexcept {
    return OwnedFd(robust_openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Every directory directly under data/: the monitors' own, those of deleted
// monitors included, since their files stay too.
void clear_monitor_dirs(int data_fd) noexcept {
    OwnedFd listing_fd = open_directory(data_fd, ".");
    if (!listing_fd) return;
    DIR *listing = fdopendir(listing_fd.get());
    if (listing == nullptr) return;
    (void)listing_fd.release();  // closedir closes it
    while (const dirent *entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        OwnedFd monitor_dir = open_directory(data_fd, entry->d_name);
        if (monitor_dir) clear_monitor_files(monitor_dir.get());
    }
    closedir(listing);
}

}  // namespace

// Runs with s_mutex held, inside start, before any file is read or written.
void clear_stale_temp_files() noexcept {
    OwnedFd storage = open_directory(AT_FDCWD, s_storage_dir);
    if (!storage) return;
    remove_stale_temp_files(storage.get(), "config.json");
    remove_stale_temp_files(storage.get(), "monitors.json");
    OwnedFd data = open_directory(storage.get(), "data");
    if (!data) return;
    clear_monitor_files(data.get());  // the monitor whose id is empty
    clear_monitor_dirs(data.get());
}

}  // namespace ue
