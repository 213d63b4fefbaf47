// The engine's files under the storage directory: the directory itself,
// config.json (the webhook URL), monitors.json (the monitor table) and one
// data/<id>/heartbeats.dat per monitor (its history).
//
// Every operation runs with s_mutex held by the caller and reports nothing:
// a file that cannot be written keeps its previous contents, and a file that
// cannot be read counts as absent.
#ifndef UPTIME_STORAGE_STORAGE_H
#define UPTIME_STORAGE_STORAGE_H

#include "core/state.h"

namespace ue {

// Creates each directory along path that does not exist yet (mode 0755).
void ensure_dir(const char *path) noexcept;

// Writes config.json from s_webhook_url.
void save_config_file() noexcept;
// Sets s_webhook_url from config.json when the file holds a string URL.
void load_config_file() noexcept;

// Writes every monitor's heartbeat file, then monitors.json.
void save_monitors_file() noexcept;
// Appends the monitors of monitors.json (up to 128) to the cleared table,
// each with its history read from its heartbeat file.
void load_monitors_file() noexcept;

// Rewrites the monitor's heartbeat file from its record.
void save_monitor_dat(const Monitor &monitor) noexcept;
// Fills the history of a record just loaded (history still zero) from its file.
void load_monitor_dat(Monitor &monitor) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_STORAGE_H
