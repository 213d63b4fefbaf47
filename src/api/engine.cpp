// The engine's lifecycle and settings: start, stop, save, the webhook URL
// and the last error. The monitor table's calls live in monitors.cpp.
#include <curl/curl.h>

#include <cstring>

#include "checks/check_options.h"
#include "core/monitor_options.h"
#include "core/state.h"
#include "core/text.h"
#include "history/history.h"
#include "storage/batch.h"
#include "storage/paths.h"
#include "storage/storage.h"

using namespace ue;

extern "C" UPTIME_API int uptime_engine_init(const char *storage_dir) UPTIME_NOEXCEPT {
    if (engine_started()) return 0;
    pthread_mutex_init(&s_mutex, nullptr);
    EngineLock lock;
    curl_global_init(CURL_GLOBAL_ALL);
    if (storage_dir != nullptr && storage_dir[0] != '\0')
        copy_text(s_storage_dir, sizeof s_storage_dir, storage_dir);
    else
        std::strcpy(s_storage_dir, ".");
    ensure_dir(s_storage_dir);
    PathBuffer data_dir;
    format_data_dir_path(data_dir);
    ensure_dir(data_dir);
    clear_stale_temp_files();
    // Only the slots below the count are ever read, and every slot is
    // cleared as it becomes one of them (the load and an add), so the table
    // is not wiped here: that would write all 7 MB of it on every start and
    // keep it resident however few monitors there are.
    s_monitor_count = 0;
    clear_monitor_options();
    batch_discard();
    set_last_error("");
    s_monitors_json[0] = '\0';
    s_heartbeats_json[0] = '\0';
    s_monitor_json[0] = '\0';
    s_heartbeats_detail_json[0] = '\0';
    load_config_file();  // may replace s_webhook_url; an earlier run's URL stays otherwise
    load_monitors_file();
    for (int i = 0; i < s_monitor_count; i++)
        if (s_options[i]) s_options[i] = options_from_stored(s_options[i]->clear_json, s_monitors[i].type);
    for (int i = 0; i < s_monitor_count; i++) restore_latest_result(s_monitors[i]);
    s_initialized.store(1, std::memory_order_release);
    return 0;
}

namespace {

// Stops the engine, writing every file, or with changed_only only those
// save_changed_files writes. Not thread-safe.
void stop_engine(bool changed_only) noexcept {
    if (!engine_started()) return;
    {
        EngineLock lock;
        batch_discard();
        if (changed_only) {
            save_changed_files();
        } else {
            save_config_file();
            save_monitors_file();
        }
        clear_monitor_options();
        s_initialized.store(0, std::memory_order_release);
    }
    curl_global_cleanup();
    pthread_mutex_destroy(&s_mutex);
}

}  // namespace

extern "C" UPTIME_API void uptime_engine_cleanup(void) UPTIME_NOEXCEPT {
    stop_engine(false);
}

extern "C" UPTIME_API void uptime_engine_cleanup_changed(void) UPTIME_NOEXCEPT {
    stop_engine(true);
}

extern "C" UPTIME_API int uptime_set_webhook_url(const char *url) UPTIME_NOEXCEPT {
    if (!engine_started()) {
        set_last_error(MSG_NOT_INITIALIZED);
        return -1;
    }
    EngineLock lock;
    copy_text(s_webhook_url, sizeof s_webhook_url, url);  // null empties it
    save_config_file();
    return 0;
}

extern "C" UPTIME_API int uptime_save_state(void) UPTIME_NOEXCEPT {
    if (!engine_started()) {
        set_last_error(MSG_NOT_INITIALIZED);
        return -1;
    }
    EngineLock lock;
    save_config_file();
    save_monitors_file();
    return 0;
}

extern "C" UPTIME_API const char *uptime_last_error(void) UPTIME_NOEXCEPT {
    return s_last_error.load(std::memory_order_acquire);
}

extern "C" UPTIME_API const char *uptime_engine_version(void) UPTIME_NOEXCEPT {
    return UPTIME_ENGINE_VERSION;
}
