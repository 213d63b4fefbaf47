// TEMPORARY: no-op file operations until the persistence code lands.
#include "storage/storage.h"

namespace ue {
void ensure_dir(const char *) noexcept {}
void save_config_file() noexcept {}
void load_config_file() noexcept {}
void save_monitors_file() noexcept {}
void load_monitors_file() noexcept {}
void save_monitor_dat(const Monitor &) noexcept {}
void load_monitor_dat(Monitor &) noexcept {}
}  // namespace ue
