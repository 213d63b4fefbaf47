// The heartbeats view: the newest heartbeats of one monitor, oldest first,
// as one JSON array read straight from the monitor's ring.
#include "base/owners.h"
#include "core/monitor_table.h"
#include "history/history.h"
#include "views/json_buffer.h"
#include "views/views.h"

namespace ue {

namespace {

// Appends the newest n of the monitor's heartbeats, oldest first. Runs with
// s_mutex held. A heartbeat or member that cannot be added is left out.
void add_heartbeat_objects(yyjson_mut_doc *doc, yyjson_mut_val *list, const Monitor &m, int n,
                           bool with_reasons) noexcept {
    for (int k = m.hb_count - n; k < m.hb_count; k++) {
        const int slot = ring_slot(m, k);
        const Heartbeat &hb = m.heartbeats[slot];
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        if (obj == nullptr) continue;
        yyjson_mut_obj_add_int(doc, obj, "time", hb.time);
        yyjson_mut_obj_add_int(doc, obj, "status", hb.status);  // the byte, zero-extended
        yyjson_mut_obj_add_real(doc, obj, "latency_ms", static_cast<double>(hb.latency_ms));
        if (with_reasons) add_reason_members(doc, obj, m, slot);
        yyjson_mut_arr_append(list, obj);
    }
}

}  // namespace

const char *heartbeats_view(const Monitor &m, int32_t limit, bool with_reasons, char *buffer) noexcept {
    if (m.hb_count == 0) return EMPTY_JSON_LIST;
    const int n = limit <= 0 || limit > m.hb_count ? m.hb_count : limit;

    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    if (yyjson_mut_val *list = set_list_root(doc.get()))
        add_heartbeat_objects(doc.get(), list, m, n, with_reasons);
    write_json_to_buffer(doc.get(), buffer);
    return buffer;
}

}  // namespace ue
