// Removing at start the temporary files that killed writers left in the
// storage directory and in every monitor's directory under data/: those of
// the monitors in the table as their files are loaded, through the
// directory's one descriptor, and the rest (the storage directory, data/
// itself, the directories of deleted monitors) after the load.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/atomic_file.h"
#include "base/heartbeat_layout.h"
#include "base/owners.h"
#include "base/robust.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {

constexpr const char *MONITOR_FILE_NAMES[] = {heartbeat_layout::FILE_NAME, REASONS_FILE_NAME};
constexpr const char *TOP_FILE_NAMES[] = {"config.json", "monitors.json"};

OwnedFd open_directory(int at, const char *path) noexcept {
    return OwnedFd(robust_openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void clear_monitor_files(int dir_fd) noexcept {
    remove_stale_temp_files(dir_fd, MONITOR_FILE_NAMES, 2);
}

// The ids of the table, in byte order, for the sweep of data/ to pass over
// the directories the load swept.
struct LoadedIds {
    const char *ids[MAX_MONITORS];
    int count = 0;

    LoadedIds() noexcept {
        for (int i = 0; i < s_monitor_count; i++) ids[count++] = s_monitors[i].id;
        std::sort(ids, ids + count, [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    }
    bool contains(const char *id) const noexcept {
        return std::binary_search(ids, ids + count, id,
                                  [](const char *a, const char *b) { return std::strcmp(a, b) < 0; });
    }
};

// An entry of data/ that may be the directory of a monitor no longer in the
// table, whose files stay too.
void clear_other_monitor_dir(void *context, int data_fd, const char *name, unsigned char type) noexcept {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
    if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) return;
    if (static_cast<const LoadedIds *>(context)->contains(name)) return;
    const OwnedFd dir = open_directory(data_fd, name);
    if (dir) clear_monitor_files(dir.get());
}

}  // namespace

// Runs with s_mutex held, inside start, on a record just read.
void load_monitor_files(Monitor &monitor, int data_fd) noexcept {
    // The monitor whose id is empty keeps its files in data/ itself, which
    // clear_stale_temp_files sweeps.
    OwnedFd own;
    int dir_fd = data_fd;
    if (monitor.id[0] != '\0') {
        own = data_fd >= 0 ? open_directory(data_fd, monitor.id) : OwnedFd();
        dir_fd = own.get();
        if (own) clear_monitor_files(dir_fd);
    }
    load_monitor_dat(monitor, dir_fd);
    load_monitor_reasons(monitor, dir_fd);
}

// Runs with s_mutex held, inside start, after the table is loaded.
void clear_stale_temp_files() noexcept {
    const OwnedFd storage = open_directory(AT_FDCWD, s_storage_dir);
    if (!storage) return;
    remove_stale_temp_files(storage.get(), TOP_FILE_NAMES, 2);
    // data/ holds the files of the monitor whose id is empty, and every
    // monitor's directory.
    const OwnedFd data = open_directory(storage.get(), "data");
    if (!data) return;
    LoadedIds loaded;
    remove_stale_temp_files(data.get(), MONITOR_FILE_NAMES, 2, clear_other_monitor_dir, &loaded);
}

}  // namespace ue
