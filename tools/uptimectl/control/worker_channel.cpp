/*
 * Turns the messages between a supervisor and its workers into JSON lines and back, and cuts a
 * received byte stream into such lines. Each builder except the fixed alive text fills a new
 * document under a member that names the kind, and line_of writes it out. On the receiving side,
 * bytes go to LineBuffer::feed, next is called until it gives nothing, and parse_worker_message
 * takes each line. LineBuffer keeps an unfinished line between calls, so a message may arrive in
 * pieces of any size.
 */
#include "control/worker_channel.h"

#include <yyjson.h>

#include "base/json_doc.h"
#include "base/owners.h"

namespace uptimectl {
namespace {

// Names and targets may hold bytes that are not UTF-8, and a real may be infinite or NaN. The
// reader must accept whatever the writer lets through, so the two sets of flags change together.
constexpr yyjson_write_flag WRITE_FLAGS = YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_ALLOW_INF_AND_NAN;
constexpr yyjson_read_flag READ_FLAGS = YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_ALLOW_INF_AND_NAN;

std::string line_of(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_doc_set_root(doc, root);
    std::optional<std::string> text = ue::json_text(doc, WRITE_FLAGS);
    if (!text) throw std::bad_alloc();
    // The newline can only end the message: the text is written without line breaks, and JSON
    // escapes those inside strings.
    return *text + "\n";
}

// parse_worker_message hands these objects to monitor_of, so a key renamed here must be renamed
// there too.
yyjson_mut_val *monitor_object(yyjson_mut_doc *doc, const MonitorInfo &m) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    ue::json_add_text(doc, obj, "id", m.id);
    ue::json_add_text(doc, obj, "name", m.name);
    yyjson_mut_obj_add_sint(doc, obj, "type", m.type);
    ue::json_add_text(doc, obj, "type_name", m.type_name);
    ue::json_add_text(doc, obj, "target", m.target);
    yyjson_mut_obj_add_sint(doc, obj, "interval_sec", m.interval_sec);
    yyjson_mut_obj_add_sint(doc, obj, "status", m.status);
    yyjson_mut_obj_add_real(doc, obj, "latency_ms", m.latency_ms);
    yyjson_mut_obj_add_sint(doc, obj, "last_check", m.last_check);
    yyjson_mut_obj_add_real(doc, obj, "uptime_90d", m.uptime_90d);
    ue::json_add_text(doc, obj, "reason", m.reason);
    ue::json_add_text(doc, obj, "reason_text", m.reason_text);
    return obj;
}

}  // namespace

std::string alive_message() {
    return "{\"alive\":true}\n";
}

std::string result_message(const WorkerResult &r) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
    ue::json_add_text(doc.get(), obj, "id", r.id);
    ue::json_add_text(doc.get(), obj, "name", r.name);
    yyjson_mut_obj_add_sint(doc.get(), obj, "status", r.status);
    yyjson_mut_obj_add_real(doc.get(), obj, "latency_ms", r.latency_ms);
    yyjson_mut_obj_add_sint(doc.get(), obj, "time", r.time);
    ue::json_add_text(doc.get(), obj, "reason", r.reason);
    ue::json_add_text(doc.get(), obj, "reason_text", r.reason_text);
    yyjson_mut_obj_add_val(doc.get(), root, "result", obj);
    return line_of(doc.get(), root);
}

std::string table_message(const std::vector<MonitorInfo> &table) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    yyjson_mut_val *list = yyjson_mut_arr(doc.get());
    for (const MonitorInfo &m : table) yyjson_mut_arr_append(list, monitor_object(doc.get(), m));
    yyjson_mut_obj_add_val(doc.get(), root, "table", list);
    return line_of(doc.get(), root);
}

std::string names_message(const std::vector<std::string> &names, bool reload) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *root = yyjson_mut_obj(doc.get());
    yyjson_mut_val *list = yyjson_mut_arr(doc.get());
    for (const std::string &name : names)
        yyjson_mut_arr_append(list, yyjson_mut_strncpy(doc.get(), name.data(), name.size()));
    yyjson_mut_obj_add_val(doc.get(), root, "names", list);
    yyjson_mut_obj_add_bool(doc.get(), root, "reload", reload);
    return line_of(doc.get(), root);
}

std::optional<WorkerMessage> parse_worker_message(std::string_view line) {
    // The document is freed on return, so everything kept from it is copied into the message. A
    // line that does not parse gives a null root, which the object check turns into nothing.
    const ue::YyjsonDoc doc(yyjson_read(line.data(), line.size(), READ_FLAGS));
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) return std::nullopt;
    WorkerMessage out;
    // Kinds are tried in a fixed order and the first member of the right type decides. One of the
    // wrong type counts as absent.
    if (yyjson_val *r = yyjson_obj_get(root, "result"); yyjson_is_obj(r)) {
        out.kind = WorkerMessage::Kind::result;
        out.result.id = json_string(r, "id");
        out.result.name = json_string(r, "name");
        out.result.status = static_cast<int32_t>(json_int(r, "status", 0));
        out.result.latency_ms = json_real(r, "latency_ms", 0.0);
        out.result.time = json_int(r, "time", 0);
        out.result.reason = json_string(r, "reason");
        out.result.reason_text = json_string(r, "reason_text");
        return out;
    }
    if (yyjson_val *t = yyjson_obj_get(root, "table"); yyjson_is_arr(t)) {
        out.kind = WorkerMessage::Kind::table;
        std::size_t i = 0, count = 0;
        yyjson_val *m = nullptr;
        yyjson_arr_foreach(t, i, count, m) {
            out.table.push_back(monitor_of(m));
        }
        return out;
    }
    if (yyjson_val *n = yyjson_obj_get(root, "names"); yyjson_is_arr(n)) {
        out.kind = WorkerMessage::Kind::names;
        std::size_t i = 0, count = 0;
        yyjson_val *name = nullptr;
        yyjson_arr_foreach(n, i, count, name) {
            // The length is passed along so that a name with a NUL byte inside stays whole.
            // Entries that are not strings are skipped.
            if (yyjson_is_str(name)) out.names.emplace_back(yyjson_get_str(name), yyjson_get_len(name));
        }
        out.reload = yyjson_get_bool(yyjson_obj_get(root, "reload"));
        return out;
    }
    // The message still has its default kind, alive.
    if (yyjson_get_bool(yyjson_obj_get(root, "alive"))) return out;
    return std::nullopt;
}

void LineBuffer::feed(const char *data, std::size_t size) {
    // With every byte already handed out, the buffer can be emptied without moving anything.
    if (start_ > 0 && start_ == pending_.size()) {
        pending_.clear();
        start_ = 0;
    }
    pending_.append(data, size);
}

std::optional<std::string> LineBuffer::next() {
    for (;;) {
        const std::size_t end = pending_.find('\n', start_);
        if (end == std::string::npos) {
            // An unfinished line beyond MAX_LINE is thrown away to bound the memory it takes. The
            // flag remembers that its remainder is still to come.
            if (pending_.size() - start_ > MAX_LINE) {
                pending_.clear();
                start_ = 0;
                dropping_ = true;
            }
            return std::nullopt;
        }
        std::string line = pending_.substr(start_, end - start_);
        start_ = end + 1;
        // Lines taken are erased only once they pass 64 KiB together, so that many short lines do
        // not each shift the rest of the buffer. The line was copied out before this.
        if (start_ > (1u << 16)) {
            pending_.erase(0, start_);
            start_ = 0;
        }
        // This is the tail of the line dropped above, not a message; the search goes on with the
        // line after it.
        if (dropping_) {
            dropping_ = false;
            continue;
        }
        return line;
    }
}

}  // namespace uptimectl
