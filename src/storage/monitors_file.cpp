// monitors.json: the monitor table in order, one object of nine members per
// monitor, a tenth for a certificate's expiry once a check has seen one (its
// history lives in the heartbeat files). Names and targets are
// the host's raw bytes and the last latency may be NaN or infinite, so the
// file is written and read with the flags that carry such values through;
// ordinary values give ordinary pretty JSON.
#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/owners.h"
#include "core/text.h"
#include "storage/json_file.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {

constexpr yyjson_write_flag WRITE_FLAGS = YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_ALLOW_INF_AND_NAN;
constexpr yyjson_read_flag READ_FLAGS = YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_ALLOW_INF_AND_NAN;

// Adds the options member from its compact text, so the file's pretty form
// lays it out like the rest. False when memory runs out.
bool add_options(yyjson_mut_doc *doc, yyjson_mut_val *obj, const MonitorOptions &options) noexcept {
    YyjsonDoc parsed(yyjson_read(options.clear_json.data(), options.clear_json.size(), READ_FLAGS));
    yyjson_mut_val *copy = parsed ? yyjson_val_mut_copy(doc, yyjson_doc_get_root(parsed.get())) : nullptr;
    return copy != nullptr && yyjson_mut_obj_add_val(doc, obj, "options", copy);
}

// Appends the monitor's nine members, in the file's order, to a new object
// in list, then the certificate's expiry and its options when it has them
// (so a monitor without either is written as before they existed). False
// when memory runs out.
bool add_monitor_object(yyjson_mut_doc *doc, yyjson_mut_val *list, const MonitorRow &m) noexcept {
    yyjson_mut_val *obj = yyjson_mut_arr_add_obj(doc, list);
    return obj != nullptr && yyjson_mut_obj_add_str(doc, obj, "id", m.id) &&
           yyjson_mut_obj_add_str(doc, obj, "name", m.name) &&
           yyjson_mut_obj_add_int(doc, obj, "type", m.type) &&
           yyjson_mut_obj_add_str(doc, obj, "target", m.target) &&
           yyjson_mut_obj_add_int(doc, obj, "interval_sec", m.interval_sec) &&
           yyjson_mut_obj_add_int(doc, obj, "status", m.status) &&
           yyjson_mut_obj_add_real(doc, obj, "last_latency_ms", m.last_latency_ms) &&
           yyjson_mut_obj_add_int(doc, obj, "last_check", m.last_check) &&
           yyjson_mut_obj_add_int(doc, obj, "created_at", m.created_at) &&
           (m.tls_cert_expiry == 0 ||
            yyjson_mut_obj_add_int(doc, obj, "tls_cert_expiry", m.tls_cert_expiry)) &&
           (m.options == nullptr || add_options(doc, obj, *m.options));
}

// The first member with exactly this key (bytes and length), or null.
template <std::size_t N>
yyjson_val *member(yyjson_val *obj, const char (&key)[N]) noexcept {
    return yyjson_obj_getn(obj, key, N - 1);
}

// An integer member as a signed 64-bit value (an unsigned one above the
// signed range taken as its two's complement); reals are not integers.
bool get_integer(yyjson_val *obj, const char *key, std::size_t key_len, int64_t &out) noexcept {
    yyjson_val *v = yyjson_obj_getn(obj, key, key_len);
    if (yyjson_is_sint(v)) {
        out = yyjson_get_sint(v);
        return true;
    }
    if (yyjson_is_uint(v)) {
        out = static_cast<int64_t>(yyjson_get_uint(v));
        return true;
    }
    return false;
}

template <std::size_t N>
void read_int64(yyjson_val *obj, const char (&key)[N], int64_t &field) noexcept {
    int64_t value;
    if (get_integer(obj, key, N - 1, value)) field = value;
}

// Low 32 bits of the integer, as a signed value.
template <std::size_t N>
void read_int32(yyjson_val *obj, const char (&key)[N], int32_t &field) noexcept {
    int64_t value;
    if (get_integer(obj, key, N - 1, value)) field = static_cast<int32_t>(static_cast<uint32_t>(value));
}

template <std::size_t N, std::size_t FieldSize>
void read_text(yyjson_val *obj, const char (&key)[N], char (&field)[FieldSize]) noexcept {
    yyjson_val *v = member(obj, key);
    if (yyjson_is_str(v)) copy_text(field, FieldSize, yyjson_get_str(v), yyjson_get_len(v));
}

// Fills a cleared record from one element of the list.
void read_monitor_object(yyjson_val *obj, Monitor &m) noexcept {
    read_text(obj, "id", m.id);
    read_text(obj, "name", m.name);
    read_int32(obj, "type", m.type);
    read_text(obj, "target", m.target);
    read_int32(obj, "interval_sec", m.interval_sec);
    read_int32(obj, "status", m.status);
    yyjson_val *latency = member(obj, "last_latency_ms");
    if (yyjson_is_num(latency)) m.last_latency_ms = yyjson_get_num(latency);
    read_int64(obj, "last_check", m.last_check);
    read_int64(obj, "created_at", m.created_at);
    read_int64(obj, "tls_cert_expiry", m.tls_cert_expiry);
}

// The "options" member's compact text, kept for the check options to
// validate; null when the object has none or memory runs out.
OptionsRef read_options_member(yyjson_val *obj) noexcept {
    yyjson_val *options = member(obj, "options");
    if (options == nullptr) return nullptr;
    std::size_t len = 0;
    YyjsonText text(
        yyjson_val_write(options, YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_ALLOW_INF_AND_NAN, &len));
    if (!text) return nullptr;
    try {
        auto entry = std::make_shared<MonitorOptions>();
        entry->clear_json.assign(text.get(), len);
        entry->error = "not validated yet";
        return entry;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Clears a record but for its history blocks (ring, day buckets, reasons
// and texts), which the loads of its files fill or clear each: clearing
// them here too would write every byte of the table twice at each start.
void clear_all_but_history(Monitor &m) noexcept {
    char *const bytes = reinterpret_cast<char *>(&m);
    const auto clear = [bytes](std::size_t from, std::size_t to) { std::memset(bytes + from, 0, to - from); };
    clear(0, offsetof(Monitor, heartbeats));
    clear(offsetof(Monitor, hb_recorded), offsetof(Monitor, reasons));
    clear(offsetof(Monitor, reason_stamp), sizeof(Monitor));
}
static_assert(offsetof(Monitor, daily_buckets) + sizeof(Monitor::daily_buckets) ==
                      offsetof(Monitor, hb_recorded) &&
                  offsetof(Monitor, reasons) + sizeof(Monitor::reasons) == offsetof(Monitor, reason_texts),
              "the history blocks lie together");

// The id names the monitor's directory under data/, so it must stay one
// path component. The empty id is allowed: its file lies in data/ itself.
bool id_is_path_safe(const char *id) noexcept {
    if (std::strcmp(id, ".") == 0 || std::strcmp(id, "..") == 0) return false;
    return std::strpbrk(id, "/\\") == nullptr;
}

}  // namespace

MonitorRow monitor_row(int index) noexcept {
    const Monitor &m = s_monitors[index];
    return MonitorRow{m.id,
                      m.name,
                      m.type,
                      m.target,
                      m.interval_sec,
                      m.status,
                      m.last_latency_ms,
                      m.last_check,
                      m.created_at,
                      s_options[index].get(),
                      m.tls_cert_expiry};
}

// Runs with s_mutex held; monitors.json only when the whole table made it
// into the document.
bool save_monitor_rows(const MonitorRow *rows, int count) noexcept {
    PathBuffer path;
    format_monitors_path(path);
    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *list = doc ? yyjson_mut_arr(doc.get()) : nullptr;
    if (list == nullptr) return false;
    yyjson_mut_doc_set_root(doc.get(), list);
    for (int i = 0; i < count; i++)
        if (!add_monitor_object(doc.get(), list, rows[i])) return false;
    return write_json_file(path, doc.get(), WRITE_FLAGS);
}

// Runs with s_mutex held. Every heartbeat file is written, whatever becomes
// of monitors.json.
void save_monitors_file() noexcept {
    for (int i = 0; i < s_monitor_count; i++) save_monitor_dat(s_monitors[i]);
    save_monitors_json();
}

void save_monitors_json() noexcept {
    MonitorRow rows[MAX_MONITORS];
    for (int i = 0; i < s_monitor_count; i++) rows[i] = monitor_row(i);
    note_table_written(save_monitor_rows(rows, s_monitor_count));
}

void note_table_written(bool written) noexcept {
    s_table_current = written;
    if (written)
        for (int i = 0; i < s_monitor_count; i++) s_monitors[i].table_recorded = s_monitors[i].hb_recorded;
}

// Runs with s_mutex held.
void save_changed_files() noexcept {
    if (!s_config_current) save_config_file();
    bool table = s_table_current;
    for (int i = 0; i < s_monitor_count; i++) {
        Monitor &m = s_monitors[i];
        const bool files = (m.files_as_loaded != 0 && m.hb_recorded == 0) ||
                           (m.dat_stamp.valid != 0 && m.dat_stamp.recorded == m.hb_recorded &&
                            m.reason_stamp.valid != 0 && m.reason_stamp.recorded == m.hb_recorded);
        if (!files) save_monitor_dat(m);
        table = table && m.table_recorded == m.hb_recorded;
    }
    if (!table) save_monitors_json();
}

// Runs with s_mutex held, inside start, on the cleared table. A file that
// is not a JSON array is set aside, and the table starts empty.
void load_monitors_file() noexcept {
    PathBuffer path;
    format_monitors_path(path);
    YyjsonDoc doc = load_json_file(path, READ_FLAGS, YYJSON_TYPE_ARR);
    s_table_current = static_cast<bool>(doc);  // a missing file is written at the next save of what changed
    if (!doc) return;
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    std::size_t index, count;
    yyjson_val *element;
    yyjson_arr_foreach(root, index, count, element) {
        if (s_monitor_count >= MAX_MONITORS) break;
        if (!yyjson_is_obj(element)) continue;
        Monitor &m = s_monitors[s_monitor_count];
        clear_all_but_history(m);
        read_monitor_object(element, m);
        if (!id_is_path_safe(m.id)) {
            std::memset(&m, 0, sizeof m);
            continue;
        }
        s_options[s_monitor_count] = read_options_member(element);
        load_monitor_dat(m);
        load_monitor_reasons(m);
        s_monitor_count++;
    }
}

}  // namespace ue
