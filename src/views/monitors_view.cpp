// The monitors list view: every monitor of the table with its type name,
// last result and ninety-day uptime, as one JSON array in table order.
#include <ctime>

#include "base/owners.h"
#include "core/monitor_table.h"
#include "history/history.h"
#include "views/json_buffer.h"
#include "views/views.h"

namespace ue {

namespace {

// "HTTP", "TCP_PORT", "DNS", "PING", or "UNKNOWN" for any other code,
// negative ones included. A constant text; never fails.
const char *monitor_type_name(int32_t type) noexcept {
    // Compared as unsigned, so every negative code is unknown too.
    switch (static_cast<uint32_t>(type)) {
        case HTTP:
            return "HTTP";
        case TCP_PORT:
            return "TCP_PORT";
        case DNS:
            return "DNS";
        case PING:
            return "PING";
        default:
            return "UNKNOWN";
    }
}

// Adds one monitor's members to obj. The strings are referenced from the
// record, not copied, so the caller keeps s_mutex held until the document is
// written. A member that cannot be added is left out; never fails otherwise.
void add_monitor_members(yyjson_mut_doc *doc, yyjson_mut_val *obj, const Monitor &m) noexcept {
    yyjson_mut_obj_add_str(doc, obj, "id", m.id);
    yyjson_mut_obj_add_str(doc, obj, "name", m.name);
    yyjson_mut_obj_add_int(doc, obj, "type", m.type);
    yyjson_mut_obj_add_str(doc, obj, "type_name", monitor_type_name(m.type));
    yyjson_mut_obj_add_str(doc, obj, "target", m.target);
    yyjson_mut_obj_add_int(doc, obj, "interval_sec", m.interval_sec);
    yyjson_mut_obj_add_int(doc, obj, "status", m.status);
    yyjson_mut_obj_add_real(doc, obj, "latency_ms", m.last_latency_ms);
    yyjson_mut_obj_add_int(doc, obj, "last_check", m.last_check);
    yyjson_mut_obj_add_real(doc, obj, "uptime_90d",
                            compute_uptime_90d(m, static_cast<int64_t>(std::time(nullptr))));
}

// Adds one monitor's object to the list, as add_monitor_members fills it.
void add_monitor_object(yyjson_mut_doc *doc, yyjson_mut_val *list, const Monitor &m) noexcept {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    if (obj == nullptr) return;
    add_monitor_members(doc, obj, m);
    yyjson_mut_arr_append(list, obj);
}

// "options", header values masked, and for options that do not validate
// "options_error" with the reason.
void add_options_members(yyjson_mut_doc *doc, yyjson_mut_val *obj, const MonitorOptions &options) noexcept {
    YyjsonDoc parsed(yyjson_read(options.masked_json.data(), options.masked_json.size(), 0));
    yyjson_mut_val *copy = parsed ? yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed.get())) : nullptr;
    if (copy != nullptr) yyjson_mut_obj_add_val(doc, obj, "options", copy);
    if (!options.error.empty())
        yyjson_mut_obj_add_strncpy(doc, obj, "options_error", options.error.data(), options.error.size());
}

}  // namespace

void add_reason_members(yyjson_mut_doc *doc, yyjson_mut_val *obj, const Monitor &m, int slot) noexcept {
    char text[REASON_TEXT_SIZE];
    const int32_t code = reason_of(m, slot, text);
    yyjson_mut_obj_add_str(doc, obj, "reason", reason_name(code));
    yyjson_mut_obj_add_strcpy(doc, obj, "reason_text", text);
}

const char *monitors_list_view() noexcept {
    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    if (yyjson_mut_val *list = set_list_root(doc.get()))
        for (int i = 0; i < s_monitor_count; i++) add_monitor_object(doc.get(), list, s_monitors[i]);
    write_json_to_buffer(doc.get(), s_monitors_json);
    return s_monitors_json;
}

const char *monitor_view(const Monitor &m, const MonitorOptions *options) noexcept {
    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *obj = doc ? yyjson_mut_obj(doc.get()) : nullptr;
    if (obj != nullptr) {
        yyjson_mut_doc_set_root(doc.get(), obj);
        add_monitor_members(doc.get(), obj, m);
        if (m.hb_count > 0) {
            add_reason_members(doc.get(), obj, m, ring_slot(m, m.hb_count - 1));
        } else {
            yyjson_mut_obj_add_str(doc.get(), obj, "reason", reason_name(REASON_UNKNOWN));
            yyjson_mut_obj_add_str(doc.get(), obj, "reason_text", "no result yet");
        }
        if (m.tls_cert_expiry != 0)
            yyjson_mut_obj_add_int(doc.get(), obj, "tls_cert_expiry", m.tls_cert_expiry);
        if (options != nullptr) add_options_members(doc.get(), obj, *options);
    }
    write_json_to_buffer(doc.get(), s_monitor_json, EMPTY_JSON_OBJECT);
    return s_monitor_json;
}

}  // namespace ue
