// The paths of the storage directory's files, each formatted into a buffer
// of its own of PATH_SIZE bytes (cut at PATH_SIZE - 1 bytes, always ended).
// They read s_storage_dir, so the caller holds s_mutex.
#ifndef UPTIME_STORAGE_PATHS_H
#define UPTIME_STORAGE_PATHS_H

#include "core/state.h"

namespace ue {

using PathBuffer = char[PATH_SIZE];

// The name of a monitor's reasons file in its directory (its heartbeat
// file's is heartbeat_layout::FILE_NAME).
inline constexpr char REASONS_FILE_NAME[] = "reasons.dat";

// "<storage dir>/config.json"
void format_config_path(PathBuffer &out) noexcept;
// "<storage dir>/monitors.json"
void format_monitors_path(PathBuffer &out) noexcept;
// "<storage dir>/data", the root of every monitor's directory
void format_data_dir_path(PathBuffer &out) noexcept;
// "<storage dir>/data/<id>", the monitor's own directory
void format_monitor_dir_path(PathBuffer &out, const char *id) noexcept;
// "<storage dir>/data/<id>/heartbeats.dat"
void format_heartbeat_path(PathBuffer &out, const char *id) noexcept;
// "<storage dir>/data/<id>/reasons.dat"
void format_reasons_path(PathBuffer &out, const char *id) noexcept;
// "<storage dir>/data/<id>/<name>"
void format_monitor_file_path(PathBuffer &out, const char *id, const char *name) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_PATHS_H
