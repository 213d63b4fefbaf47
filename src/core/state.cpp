// Storage of the process-wide engine state declared in state.h.
#include "core/state.h"

namespace ue {

char s_storage_dir[STORAGE_DIR_SIZE] = ".";
// Heartbeats and reasons alone take 4096 * (13 + 16) = 118784 bytes a record, some 15 MB for 128,
// so the table needs static storage, not a stack.
Monitor s_monitors[MAX_MONITORS];
int32_t s_monitor_count = 0;
char s_webhook_url[WEBHOOK_URL_SIZE];
char s_monitors_json[JSON_BUFFER_SIZE];
char s_heartbeats_json[JSON_BUFFER_SIZE];
char s_monitor_json[JSON_BUFFER_SIZE];
char s_heartbeats_detail_json[JSON_BUFFER_SIZE];
char s_options_json[JSON_BUFFER_SIZE];
pthread_mutex_t s_mutex;
bool s_table_current = false;
bool s_config_current = false;
std::atomic<int32_t> s_initialized{0};
std::atomic<const char *> s_last_error{""};

void set_last_error(const char *message) noexcept {
    // Keeps only the pointer, so message must outlive every reader; a later failure replaces it.
    s_last_error.store(message, std::memory_order_release);
}

}  // namespace ue
