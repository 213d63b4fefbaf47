// Formatting the storage directory's paths (see paths.h).
#include "storage/paths.h"

#include <cstdio>

namespace ue {

void format_config_path(PathBuffer &out) noexcept {
    // out is a reference to a whole array, so sizeof out is PATH_SIZE; through a plain char
    // pointer it would be the pointer's size.
    std::snprintf(out, sizeof out, "%s/config.json", s_storage_dir);
}

void format_monitors_path(PathBuffer &out) noexcept {
    std::snprintf(out, sizeof out, "%s/monitors.json", s_storage_dir);
}

void format_data_dir_path(PathBuffer &out) noexcept {
    std::snprintf(out, sizeof out, "%s/data", s_storage_dir);
}

void format_monitor_dir_path(PathBuffer &out, const char *id) noexcept {
    std::snprintf(out, sizeof out, "%s/data/%s", s_storage_dir, id);
}

void format_heartbeat_path(PathBuffer &out, const char *id) noexcept {
    // An empty id gives "data//heartbeats.dat", which POSIX resolves to the file in data/ itself.
    std::snprintf(out, sizeof out, "%s/data/%s/heartbeats.dat", s_storage_dir, id);
}

void format_reasons_path(PathBuffer &out, const char *id) noexcept {
    // The constant is also what load_monitor_reasons opens and the stale file sweep matches, so
    // all three agree on the name.
    format_monitor_file_path(out, id, REASONS_FILE_NAME);
}

void format_monitor_file_path(PathBuffer &out, const char *id, const char *name) noexcept {
    std::snprintf(out, sizeof out, "%s/data/%s/%s", s_storage_dir, id, name);
}

}  // namespace ue
