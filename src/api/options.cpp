// The exported calls of a monitor's check options: set them, and read them
// back in their normalized form.
#include <cstring>
#include <string>

#include "checks/check_options.h"
#include "core/monitor_options.h"
#include "core/monitor_table.h"
#include "core/text.h"
#include "storage/batch.h"
#include "storage/storage.h"
#include "views/views.h"

using namespace ue;

namespace {

bool same_options(const OptionsRef &a, const OptionsRef &b) noexcept {
    if (!a || !b) return !a && !b;
    return a->error.empty() && b->error.empty() && a->clear_json == b->clear_json;
}

// Fails with MSG_INVALID_OPTIONS and the message in out_message.
int refuse_options(const std::string &message, char *out_message) noexcept {
    if (out_message != nullptr) copy_text(out_message, UPTIME_OPTIONS_MESSAGE_SIZE, message.c_str());
    set_last_error(MSG_INVALID_OPTIONS);
    return -1;
}

}  // namespace

extern "C" UPTIME_API int uptime_monitor_set_options(const char *monitor_id, const char *options_json,
                                                     char *out_message) UPTIME_NOEXCEPT {
    if (!started_with_id(monitor_id)) return -1;
    EngineLock lock;
    // Parsed under the lock, against the type the monitor has now: the text
    // is bounded and a pattern compiles in bounded time and memory.
    int32_t type;
    OptionsRef current;
    int index = -1;
    if (batch_open()) {
        if (batch_find(monitor_id, type, current) != 0) return -1;
    } else {
        index = find_monitor_or_fail(monitor_id);
        if (index < 0) return -1;
        type = s_monitors[index].type;
        current = s_options[index];
    }
    OptionsRef options;
    std::string message;
    if (!parse_check_options(options_json, type, false, options, message))
        return refuse_options(message, out_message);
    if (out_message != nullptr) out_message[0] = '\0';
    if (same_options(options, current)) return 0;  // nothing to write
    if (index < 0) {
        batch_set_options(monitor_id, std::move(options));
        return 0;
    }
    s_options[index] = std::move(options);
    save_monitors_json();
    return 0;
}

extern "C" UPTIME_API const char *uptime_get_monitor_options_json(const char *monitor_id,
                                                                  int32_t with_secrets) UPTIME_NOEXCEPT {
    if (!engine_started() || monitor_id == nullptr) return EMPTY_JSON_OBJECT;
    EngineLock lock;
    const int index = find_monitor(monitor_id);
    if (index < 0 || !s_options[index]) return EMPTY_JSON_OBJECT;
    const MonitorOptions &options = *s_options[index];
    const std::string &text = with_secrets != 0 ? options.clear_json : options.masked_json;
    copy_text(s_options_json, sizeof s_options_json, text.data(), text.size());
    return s_options_json;
}
