// Turns the engine's JSON texts into MonitorInfo and HeartbeatInfo values
// with yyjson.
#include "session/view_parser.h"

#include <yyjson.h>

#include <memory>
#include <mutex>

#include "base/owners.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Fetches the engine's JSON texts and turns them into plain structs. The functions ending in _text
// call the engine under s_view_mutex and return a copy, and parsing then works on that copy with
// the lock released. parse_array walks a root array and hands its objects to a reader built on
// json_string, json_int and json_real, which put a fallback where a member does not fit.
// read_reasons, read_options and read_certificates work on a list already read and fill in further
// fields, monitor by monitor.
ue::YyjsonDoc parse(std::string_view json) {
    return ue::YyjsonDoc(yyjson_read(json.data(), json.size(), YYJSON_READ_NOFLAG));
}

// Calls read(object) for each object element of the document's root array.
template <typename T, typename Read>
std::vector<T> parse_array(std::string_view json, Read read) {
    std::vector<T> out;
    // The document owns its values and is freed on return, so `read` must copy whatever it keeps.
    ue::YyjsonDoc doc = parse(json);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    // A failed parse leaves root null, for which yyjson_is_arr is false, so broken text and a root
    // of another kind both end here.
    if (!yyjson_is_arr(root)) return out;
    size_t idx, max;
    yyjson_val *item;
    yyjson_arr_foreach(root, idx, max, item) {
        // Elements that are not objects are skipped, so the result can be shorter than the array:
        // [{}, 5, {}] gives two entries.
        if (yyjson_is_obj(item)) out.push_back(read(item));
    }
    return out;
}

}  // namespace

std::string_view reason_name(int32_t code) noexcept {
    const std::vector<std::string_view> &names = reason_names();
    // A negative code wraps to a huge index, but the sign test comes first. Code 17 gives
    // "cert_expiring"; 18 and -1 give "unknown".
    const auto index = static_cast<std::size_t>(code);
    return code >= 0 && index < names.size() ? names[index] : "unknown";
}

const std::vector<std::string_view> &reason_names() {
    // Indexed by UptimeReason, as the header numbers the codes.
    static const std::vector<std::string_view> names{"unknown",
                                                     "ok",
                                                     "recorded",
                                                     "http_status",
                                                     "connection_refused",
                                                     "connect_timeout",
                                                     "timeout",
                                                     "name_not_found",
                                                     "tls_error",
                                                     "ping_no_reply",
                                                     "probe_failed",
                                                     "redirect_limit",
                                                     "unreachable",
                                                     "other",
                                                     "slow",
                                                     "status_unexpected",
                                                     "body_mismatch",
                                                     "cert_expiring"};
    // A name's position is its code: "cert_expiring" is the eighteenth entry, index 17.
    // Renumbering that code stops the build here, so the list gets changed along with it.
    static_assert(REASON_CERT_EXPIRING == 16 + 1, "a name for every code");
    return names;
}

std::string json_string(yyjson_val *object, const char *key) {
    // yyjson_obj_get returns null for a null or non-object value, so callers may pass the root of
    // a failed parse. The explicit length below keeps a NUL inside the string.
    yyjson_val *v = yyjson_obj_get(object, key);
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

int64_t json_int(yyjson_val *object, const char *key, int64_t fallback) {
    yyjson_val *v = yyjson_obj_get(object, key);
    // A number written as 60.0 is a real to yyjson, not an integer, and gives the fallback.
    return yyjson_is_int(v) ? yyjson_get_sint(v) : fallback;
}

double json_real(yyjson_val *object, const char *key, double fallback) {
    yyjson_val *v = yyjson_obj_get(object, key);
    // Integers pass too and are converted, so 100 reads as 100.0.
    return yyjson_is_num(v) ? yyjson_get_num(v) : fallback;
}

// Some fallbacks differ from the struct's own defaults: a missing interval becomes 60 rather than
// 0.
MonitorInfo monitor_of(yyjson_val *o) {
    MonitorInfo m;
    m.id = json_string(o, "id");
    m.name = json_string(o, "name");
    m.type = json_int(o, "type", 0);
    m.type_name = json_string(o, "type_name");
    m.target = json_string(o, "target");
    m.interval_sec = json_int(o, "interval_sec", 60);
    m.status = json_int(o, "status", STATUS_PENDING);
    m.latency_ms = json_real(o, "latency_ms", 0.0);
    m.last_check = json_int(o, "last_check", 0);
    m.uptime_90d = json_real(o, "uptime_90d", 100.0);
    m.reason = json_string(o, "reason");
    m.reason_text = json_string(o, "reason_text");
    return m;
}

std::vector<MonitorInfo> parse_monitors(std::string_view json) {
    return parse_array<MonitorInfo>(json, monitor_of);
}

std::vector<HeartbeatInfo> parse_heartbeats(std::string_view json) {
    return parse_array<HeartbeatInfo>(json, [](yyjson_val *o) {
        HeartbeatInfo h;
        h.time = json_int(o, "time", 0);
        // A heartbeat without a status counts as down, while monitor_of falls back to pending.
        h.status = json_int(o, "status", STATUS_DOWN);
        h.latency_ms = json_real(o, "latency_ms", 0.0);
        h.reason = json_string(o, "reason");
        h.reason_text = json_string(o, "reason_text");
        return h;
    });
}

namespace {
// Not recursive: a function holding it must not call another one that locks it.
std::mutex s_view_mutex;  // one for both views: cheap, and no caller needs them in parallel
}  // namespace

std::string monitors_view_text() {
    std::lock_guard lock(s_view_mutex);
    // The returned string is built before the guard unlocks, so no other caller of these functions
    // can overwrite the buffer during the copy.
    return uptime_monitors_list_json();
}

std::string heartbeats_view_text(const std::string &id, int32_t limit) {
    std::lock_guard lock(s_view_mutex);
    return uptime_get_heartbeats_json(id.c_str(), limit);
}

std::string monitor_view_text(const std::string &id) {
    std::lock_guard lock(s_view_mutex);
    return uptime_get_monitor_json(id.c_str());
}

std::string heartbeats_detail_view_text(const std::string &id, int32_t limit) {
    std::lock_guard lock(s_view_mutex);
    return uptime_get_heartbeats_detail_json(id.c_str(), limit);
}

std::string monitor_options_text(const std::string &id, bool with_secrets) {
    std::lock_guard lock(s_view_mutex);
    return uptime_get_monitor_options_json(id.c_str(), with_secrets ? 1 : 0);
}

std::vector<MonitorInfo> read_monitors() {
    return parse_monitors(monitors_view_text());
}

std::vector<HeartbeatInfo> read_heartbeats(const std::string &id, int32_t limit) {
    return parse_heartbeats(heartbeats_view_text(id, limit));
}

}  // namespace uptimectl

namespace uptimectl {

std::vector<HeartbeatInfo> read_heartbeats_detail(const std::string &id, int32_t limit) {
    return parse_heartbeats(heartbeats_detail_view_text(id, limit));
}

void read_reasons(std::vector<MonitorInfo> &monitors) {
    for (MonitorInfo &m : monitors) {
        if (m.status == STATUS_UP) continue;
        ue::YyjsonDoc doc = parse(monitor_view_text(m.id));
        yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
        // If the view does not parse, root is null and both fields are overwritten with empty
        // strings.
        m.reason = json_string(root, "reason");
        m.reason_text = json_string(root, "reason_text");
    }
}

void read_options(std::vector<MonitorInfo> &monitors) {
    for (MonitorInfo &m : monitors) {
        m.options_json = monitor_options_text(m.id, true);
        // No options means nothing to refuse, which saves the second engine call.
        if (m.options_json == "{}") continue;
        ue::YyjsonDoc doc = parse(monitor_view_text(m.id));
        m.options_error = json_string(doc ? yyjson_doc_get_root(doc.get()) : nullptr, "options_error");
    }
}

}  // namespace uptimectl

namespace uptimectl {

bool may_use_tls(const MonitorInfo &m) noexcept {
    return (m.type == HTTP && m.target.starts_with("https://")) || m.type == TCP_PORT;
}

CertificateView parse_certificate_view(std::string_view monitor_json) {
    CertificateView out;
    ue::YyjsonDoc doc = parse(monitor_json);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    if (!yyjson_is_obj(root)) return out;
    // Null when the view has no options; the lookups below then give their fallbacks.
    yyjson_val *options = yyjson_obj_get(root, "options");
    out.expiry = json_int(root, "tls_cert_expiry", 0);
    // Read as a real so that whole and fractional seconds both count; the cast drops the fraction,
    // 86400.5 becoming 86400. Without the member the 14 days, 1209600 seconds, stay.
    const double warn = json_real(options, "cert_expiry_warn", static_cast<double>(out.warn_sec));
    out.warn_sec = static_cast<int64_t>(warn);
    const bool https =
        json_int(root, "type", -1) == HTTP && json_string(root, "target").starts_with("https://");
    // A certificate already seen proves TLS whatever the type; the option covers a monitor that
    // has not seen one yet.
    out.tls = https || out.expiry != 0 || yyjson_get_bool(yyjson_obj_get(options, "tls"));
    return out;
}

void read_certificates(std::vector<MonitorInfo> &monitors) {
    for (MonitorInfo &m : monitors) {
        if (!may_use_tls(m)) continue;
        // An unparsable view yields the defaults, so the monitor then gets expiry 0 and the 14-day
        // warning.
        const CertificateView seen = parse_certificate_view(monitor_view_text(m.id));
        m.tls_cert_expiry = seen.expiry;
        m.cert_expiry_warn_sec = seen.warn_sec;
    }
}

}  // namespace uptimectl
