// Parsing, checking and writing a monitor's check options (see
// check_options.h). The key table at the end of the keys' parsers is the
// one list of keys: parsing looks a member up there, and the normalized
// form writes the set keys in its order.
#include "checks/check_options.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/owners.h"
#include "checks/dns_options.h"

namespace ue {

namespace {

constexpr char SECRET[] = "<secret>";

std::string quoted(const char *text, std::size_t len) {
    std::string out = "\"";
    out.append(text, len);
    out += '"';
    return out;
}

// A value as its JSON text, shortened, for a message about it.
std::string value_text(yyjson_val *value) {
    std::size_t len = 0;
    YyjsonText text(yyjson_val_write(value, 0, &len));
    if (!text) return "the value";
    std::string out(text.get(), len);
    if (out.size() > 40) out = out.substr(0, 37) + "...";
    return out;
}

// Adds a copy of text under key; false when memory runs out.
bool add_text(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const std::string &text) {
    return yyjson_mut_obj_add_strncpy(doc, obj, key, text.data(), text.size());
}

constexpr int64_t MAX_SECONDS = 3600;

// The parser and writer of a key whose value is one optional field, which
// field (a function of the options, const or not) selects. A number of
// seconds is at most max_seconds.
template <auto field, int64_t max_seconds = MAX_SECONDS>
bool parse_seconds_key(yyjson_val *v, CheckOptions &o, std::string &why) {
    double s;
    if (!read_seconds(v, static_cast<double>(max_seconds), s, why)) return false;
    field(o) = s;
    return true;
}
template <auto field>
bool write_seconds_key(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    const std::optional<double> &value = field(o);
    return !value || write_seconds(d, obj, k, *value);
}

template <auto field>
bool parse_bool_key(yyjson_val *v, CheckOptions &o, std::string &why) {
    bool b;
    if (!read_bool(v, b, why)) return false;
    field(o) = b;
    return true;
}
template <auto field>
bool write_bool_key(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    const std::optional<bool> &value = field(o);
    return !value || yyjson_mut_obj_add_bool(d, obj, k, *value);
}

// A text that must not be empty.
template <auto field>
bool parse_text_key(yyjson_val *v, CheckOptions &o, std::string &why) {
    std::string text;
    if (!read_string(v, true, text, why)) return false;
    field(o) = std::move(text);
    return true;
}
template <auto field>
bool write_text_key(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    const std::optional<std::string> &value = field(o);
    return !value || add_text(d, obj, k, *value);
}

constexpr auto timeout_field = [](auto &o) -> auto & {
    return o.timeout;
};
constexpr auto connect_timeout_field = [](auto &o) -> auto & {
    return o.connect_timeout;
};
constexpr auto follow_redirects_field = [](auto &o) -> auto & {
    return o.http.follow_redirects;
};
constexpr auto body_contains_field = [](auto &o) -> auto & {
    return o.http.body_contains;
};
constexpr auto body_lacks_field = [](auto &o) -> auto & {
    return o.http.body_lacks;
};
constexpr auto max_latency_field = [](auto &o) -> auto & {
    return o.http.max_latency;
};
constexpr auto tls_verify_field = [](auto &o) -> auto & {
    return o.http.tls_verify;
};

// --- HTTP. ---

bool parse_method(yyjson_val *v, CheckOptions &o, std::string &why) {
    std::string text;
    if (!read_string(v, true, text, why)) return false;
    if (text != "GET" && text != "HEAD") {
        why = value_text(v) + " is not \"GET\" or \"HEAD\"";
        return false;
    }
    o.http.head = text == "HEAD";
    return true;
}
bool write_method(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    return !o.http.head || yyjson_mut_obj_add_str(d, obj, k, *o.http.head ? "HEAD" : "GET");
}

bool is_status_code(int64_t code) noexcept {
    return code >= 100 && code <= 599;
}

// "401" or "200-299", digits only, both ends codes and in order.
bool parse_status_text(const char *text, std::size_t len, StatusRange &range) noexcept {
    int64_t ends[2] = {0, 0};
    int end = 0;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < len; i++) {
        const char c = text[i];
        if (c >= '0' && c <= '9' && digits < 3) {
            ends[end] = ends[end] * 10 + (c - '0');
            digits++;
        } else if (c == '-' && end == 0 && digits > 0) {
            end = 1;
            digits = 0;
        } else {
            return false;
        }
    }
    if (digits == 0) return false;
    if (end == 0) ends[1] = ends[0];
    if (!is_status_code(ends[0]) || !is_status_code(ends[1]) || ends[0] > ends[1]) return false;
    range = {static_cast<int32_t>(ends[0]), static_cast<int32_t>(ends[1])};
    return true;
}

bool parse_expect_status(yyjson_val *v, CheckOptions &o, std::string &why) {
    if (!yyjson_is_arr(v) || yyjson_arr_size(v) == 0) {
        why = "is not a list of status codes and ranges (such as [\"200-299\", 401])";
        return false;
    }
    std::vector<StatusRange> ranges;
    std::size_t index, count;
    yyjson_val *item;
    yyjson_arr_foreach(v, index, count, item) {
        StatusRange range{};
        bool ok = false;
        if (yyjson_is_int(item)) {
            // Non-negative numbers are read as unsigned.
            const int64_t code =
                yyjson_is_uint(item)
                    ? (yyjson_get_uint(item) <= 599 ? static_cast<int64_t>(yyjson_get_uint(item)) : -1)
                : yyjson_is_sint(item) ? yyjson_get_sint(item)
                                       : -1;
            ok = is_status_code(code);
            range = {static_cast<int32_t>(code), static_cast<int32_t>(code)};
        } else if (yyjson_is_str(item)) {
            ok = parse_status_text(yyjson_get_str(item), yyjson_get_len(item), range);
        }
        if (!ok) {
            why = value_text(item) + " is not a status code or range";
            return false;
        }
        ranges.push_back(range);
    }
    o.http.expect_status = std::move(ranges);
    return true;
}
bool write_expect_status(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    if (o.http.expect_status.empty()) return true;
    yyjson_mut_val *list = yyjson_mut_obj_add_arr(d, obj, k);
    if (list == nullptr) return false;
    for (const StatusRange &r : o.http.expect_status) {
        if (r.lo == r.hi) {
            if (!yyjson_mut_arr_add_int(d, list, r.lo)) return false;
            continue;
        }
        char text[16];
        std::snprintf(text, sizeof text, "%d-%d", r.lo, r.hi);
        if (!yyjson_mut_arr_add_strcpy(d, list, text)) return false;
    }
    return true;
}

bool parse_max_redirects(yyjson_val *v, CheckOptions &o, std::string &why) {
    int64_t n;
    if (!read_int(v, 0, 50, n, why)) return false;
    o.http.max_redirects = static_cast<int32_t>(n);
    return true;
}
bool write_max_redirects(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    return !o.http.max_redirects || yyjson_mut_obj_add_int(d, obj, k, *o.http.max_redirects);
}

// Compiled once here; RE2 matches in time linear in the body, whatever the
// pattern, so no body can make a check run long.
bool parse_body_regex(yyjson_val *v, CheckOptions &o, std::string &why) {
    std::string text;
    if (!read_string(v, true, text, why)) return false;
    RE2::Options re_options;
    re_options.set_log_errors(false);
    auto pattern = std::make_shared<const RE2>(text, re_options);
    if (!pattern->ok()) {
        why = pattern->error();
        return false;
    }
    o.http.body_regex = std::move(text);
    o.http.body_pattern = std::move(pattern);
    return true;
}
bool write_body_regex(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    return !o.http.body_regex || add_text(d, obj, k, *o.http.body_regex);
}

// A header name is an HTTP token.
bool is_header_name(const char *name, std::size_t len) noexcept {
    if (len == 0 || len > 256) return false;
    for (std::size_t i = 0; i < len; i++) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
    }
    return true;
}

bool same_header(const std::string &a, const char *b, std::size_t len) noexcept {
    return a.size() == len && strncasecmp(a.data(), b, len) == 0;
}

bool parse_headers(yyjson_val *v, CheckOptions &o, std::string &why) {
    if (!yyjson_is_obj(v)) {
        why = "is not an object of header names and values";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t index, count;
    yyjson_val *name, *value;
    yyjson_obj_foreach(v, index, count, name, value) {
        const char *n = yyjson_get_str(name);
        const std::size_t n_len = yyjson_get_len(name);
        if (!is_header_name(n, n_len)) {
            why = quoted(n, std::strlen(n)) + " is not a header name";
            return false;
        }
        for (const auto &kept : headers)
            if (same_header(kept.first, n, n_len)) {
                why = quoted(n, n_len) + " is given twice";
                return false;
            }
        // The value itself never goes into a message: it may be a secret.
        std::string text;
        if (!yyjson_is_str(value)) {
            why = "the value of " + quoted(n, n_len) + " is not a string";
            return false;
        }
        text.assign(yyjson_get_str(value), yyjson_get_len(value));
        if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || text.size() > 8192) {
            why = "the value of " + quoted(n, n_len) + " holds a line break or NUL, or is over 8192 bytes";
            return false;
        }
        headers.emplace_back(std::string(n, n_len), std::move(text));
    }
    o.http.headers = std::move(headers);
    o.http.has_headers = true;
    return true;
}
bool write_headers(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k,
                   bool secrets) {
    if (!o.http.has_headers) return true;
    yyjson_mut_val *map = yyjson_mut_obj_add_obj(d, obj, k);
    if (map == nullptr) return false;
    for (const auto &[name, value] : o.http.headers) {
        yyjson_mut_val *key = yyjson_mut_strncpy(d, name.data(), name.size());
        yyjson_mut_val *val =
            secrets ? yyjson_mut_strncpy(d, value.data(), value.size()) : yyjson_mut_str(d, SECRET);
        if (!yyjson_mut_obj_add(map, key, val)) return false;
    }
    return true;
}

bool parse_ca_file(yyjson_val *v, CheckOptions &o, std::string &why) {
    std::string path;
    if (!read_string(v, true, path, why)) return false;
    if (path[0] != '/') {
        why = value_text(v) + " is not an absolute path";
        return false;
    }
    o.http.ca_file = std::move(path);
    return true;
}
bool write_ca_file(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    return !o.http.ca_file || add_text(d, obj, k, *o.http.ca_file);
}

// --- TLS. ---

constexpr auto tls_field = [](auto &o) -> auto & {
    return o.tls.tls;
};
constexpr auto cert_expiry_warn_field = [](auto &o) -> auto & {
    return o.tls.cert_expiry_warn;
};
constexpr auto cert_expiry_down_field = [](auto &o) -> auto & {
    return o.tls.cert_expiry_down;
};

// A span before a certificate's expiry: 0 (the moment it expires) up to
// ten years, which no certificate outlives.
constexpr double MAX_CERT_SPAN = 3650.0 * 86400.0;

template <auto field>
bool parse_cert_span(yyjson_val *v, CheckOptions &o, std::string &why) {
    const double s = yyjson_get_num(v);
    if (!yyjson_is_num(v) || !(s >= 0.0) || s > MAX_CERT_SPAN) {
        why =
            value_text(v) + " is not a number of seconds from 0 to " + std::to_string(int64_t(MAX_CERT_SPAN));
        return false;
    }
    field(o) = s;
    return true;
}

constexpr int64_t MAX_BODY_LIMIT = 64 * 1024 * 1024;

bool parse_max_body(yyjson_val *v, CheckOptions &o, std::string &why) {
    int64_t n;
    if (!read_int(v, 1, MAX_BODY_LIMIT, n, why)) return false;
    o.http.max_body = n;
    return true;
}
bool write_max_body(const CheckOptions &o, yyjson_mut_doc *d, yyjson_mut_val *obj, const char *k, bool) {
    return !o.http.max_body || yyjson_mut_obj_add_int(d, obj, k, *o.http.max_body);
}

// Every key, in the order the normalized form writes them. A key whose
// value is one optional number of seconds, flag or text takes the generic
// parser and writer above with a field selector; a rule between keys goes
// into check_together.
const OptionKey OPTION_KEYS[] = {
    {"timeout", FOR_ALL, parse_seconds_key<timeout_field>, write_seconds_key<timeout_field>},
    {"connect_timeout", FOR_HTTP | FOR_TCP_PORT, parse_seconds_key<connect_timeout_field>,
     write_seconds_key<connect_timeout_field>},
    {"method", FOR_HTTP, parse_method, write_method},
    {"expect_status", FOR_HTTP, parse_expect_status, write_expect_status},
    {"follow_redirects", FOR_HTTP, parse_bool_key<follow_redirects_field>,
     write_bool_key<follow_redirects_field>},
    {"max_redirects", FOR_HTTP, parse_max_redirects, write_max_redirects},
    {"body_contains", FOR_HTTP, parse_text_key<body_contains_field>, write_text_key<body_contains_field>},
    {"body_lacks", FOR_HTTP, parse_text_key<body_lacks_field>, write_text_key<body_lacks_field>},
    {"body_regex", FOR_HTTP, parse_body_regex, write_body_regex},
    {"headers", FOR_HTTP, parse_headers, write_headers},
    {"max_latency", FOR_HTTP, parse_seconds_key<max_latency_field>, write_seconds_key<max_latency_field>},
    {"tls_verify", FOR_HTTP | FOR_TCP_PORT, parse_bool_key<tls_verify_field>,
     write_bool_key<tls_verify_field>},
    {"ca_file", FOR_HTTP | FOR_TCP_PORT, parse_ca_file, write_ca_file},
    {"max_body", FOR_HTTP, parse_max_body, write_max_body},
    {"record_type", FOR_DNS, parse_record_type_key, write_record_type_key},
    {"expect", FOR_DNS, parse_expect_key, write_expect_key},
    {"server", FOR_DNS, parse_server_key, write_server_key},
    {"tls", FOR_TCP_PORT, parse_bool_key<tls_field>, write_bool_key<tls_field>},
    {"cert_expiry_warn", FOR_HTTP | FOR_TCP_PORT, parse_cert_span<cert_expiry_warn_field>,
     write_seconds_key<cert_expiry_warn_field>},
    {"cert_expiry_down", FOR_HTTP | FOR_TCP_PORT, parse_cert_span<cert_expiry_down_field>,
     write_seconds_key<cert_expiry_down_field>},
};

const OptionKey *find_key(const char *name, std::size_t len) noexcept {
    for (const OptionKey &key : OPTION_KEYS)
        if (std::strlen(key.name) == len && std::memcmp(key.name, name, len) == 0) return &key;
    return nullptr;
}

// "HTTP", "HTTP and TCP_PORT", "HTTP, DNS and PING".
std::string type_names(uint32_t types) {
    static const char *const names[] = {"HTTP", "TCP_PORT", "DNS", "PING"};
    std::vector<const char *> listed;
    for (uint32_t t = 0; t < 4; t++)
        if ((types & (1u << t)) != 0) listed.push_back(names[t]);
    std::string out;
    for (std::size_t i = 0; i < listed.size(); i++) {
        if (i > 0) out += i + 1 == listed.size() ? " and " : ", ";
        out += listed[i];
    }
    return out;
}

bool key_is_for(const OptionKey &key, int32_t type) noexcept {
    return type >= 0 && type < 32 && (key.types & (1u << static_cast<uint32_t>(type))) != 0;
}

// Checks between keys, once all are read.
bool check_together(const CheckOptions &o, std::string &message) {
    if (o.http.head.value_or(false) && o.http.reads_body()) {
        const char *key = o.http.body_contains ? "body_contains"
                          : o.http.body_lacks  ? "body_lacks"
                                               : "body_regex";
        message = std::string("\"") + key + "\" needs a body, which \"method\": \"HEAD\" does not read";
        return false;
    }
    return true;
}

// The options' compact JSON text; false when memory runs out.
bool write_options(const CheckOptions &o, bool secrets, std::string &out) {
    YyjsonMutDoc doc(yyjson_mut_doc_new(nullptr));
    yyjson_mut_val *obj = doc ? yyjson_mut_obj(doc.get()) : nullptr;
    if (obj == nullptr) return false;
    yyjson_mut_doc_set_root(doc.get(), obj);
    for (const OptionKey &key : OPTION_KEYS)
        if (!key.write(o, doc.get(), obj, key.name, secrets)) return false;
    std::size_t len = 0;
    YyjsonText text(yyjson_mut_write(doc.get(), 0, &len));
    if (!text) return false;
    out.assign(text.get(), len);
    return true;
}

bool parse_options(const char *json, int32_t type, bool drop_foreign, OptionsRef &result,
                   std::string &message) {
    if (json == nullptr || json[0] == '\0') {
        result.reset();
        return true;
    }
    const std::size_t len = std::strlen(json);
    if (len > OPTIONS_JSON_LIMIT) {
        message = "options are longer than " + std::to_string(OPTIONS_JSON_LIMIT) + " bytes";
        return false;
    }
    yyjson_read_err err{};
    YyjsonDoc doc(yyjson_read_opts(const_cast<char *>(json), len, 0, nullptr, &err));
    if (!doc) {
        message = std::string("options are not JSON: ") + err.msg + " at byte " + std::to_string(err.pos);
        return false;
    }
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) {
        message = "options are not a JSON object";
        return false;
    }
    CheckOptions options;
    std::vector<const OptionKey *> seen;
    std::size_t index, count;
    yyjson_val *name, *value;
    yyjson_obj_foreach(root, index, count, name, value) {
        const char *n = yyjson_get_str(name);
        const std::size_t n_len = yyjson_get_len(name);
        const OptionKey *key = find_key(n, n_len);
        if (key == nullptr) {
            message = "unknown option " + quoted(n, std::strlen(n));
            return false;
        }
        for (const OptionKey *earlier : seen)
            if (earlier == key) {
                message = "option " + quoted(n, n_len) + " is given twice";
                return false;
            }
        seen.push_back(key);
        if (!key_is_for(*key, type)) {
            if (drop_foreign) continue;
            message = "option " + quoted(n, n_len) + " is for " + type_names(key->types) + " monitors";
            return false;
        }
        std::string why;
        if (!key->parse(value, options, why)) {
            message = quoted(n, n_len) + ": " + why;
            return false;
        }
    }
    if (!check_together(options, message) || !finish_dns_options(options, message)) return false;
    std::string clear, masked;
    if (!write_options(options, true, clear) || !write_options(options, false, masked)) {
        message = "out of memory";
        return false;
    }
    if (clear == "{}") {  // nothing set, or nothing left for the type
        result.reset();
        return true;
    }
    auto entry = std::make_shared<MonitorOptions>();
    entry->parsed = std::make_shared<const CheckOptions>(std::move(options));
    entry->clear_json = std::move(clear);
    entry->masked_json = std::move(masked);
    result = std::move(entry);
    return true;
}

// The stored member with header values masked: the "headers" object's
// values each "<secret>", or the whole member when it is not an object.
// The stored member may hold what monitors.json carries through (text that
// is not UTF-8, NaN); when even that cannot be read, nothing of it is shown.
std::string mask_stored(const std::string &text) {
    constexpr auto read_flags = YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_ALLOW_INF_AND_NAN;
    YyjsonDoc doc(yyjson_read(text.data(), text.size(), read_flags));
    if (!doc) return "{}";
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root) || yyjson_obj_get(root, "headers") == nullptr) return text;
    YyjsonMutDoc copy(yyjson_doc_mut_copy(doc.get(), nullptr));
    yyjson_mut_val *obj = copy ? yyjson_mut_doc_get_root(copy.get()) : nullptr;
    if (obj == nullptr) return "{}";
    yyjson_mut_val *headers = yyjson_mut_obj_get(obj, "headers");
    if (yyjson_mut_is_obj(headers)) {
        yyjson_mut_obj_iter it = yyjson_mut_obj_iter_with(headers);
        while (yyjson_mut_val *key = yyjson_mut_obj_iter_next(&it))
            yyjson_mut_set_str(yyjson_mut_obj_iter_get_val(key), SECRET);
    } else {
        yyjson_mut_set_str(headers, SECRET);
    }
    std::size_t len = 0;
    YyjsonText out(yyjson_mut_write(
        copy.get(), YYJSON_WRITE_ALLOW_INVALID_UNICODE | YYJSON_WRITE_ALLOW_INF_AND_NAN, &len));
    return out ? std::string(out.get(), len) : std::string("{}");
}

}  // namespace

bool read_seconds(yyjson_val *value, double max, double &out, std::string &why) {
    const double s = yyjson_get_num(value);
    if (!yyjson_is_num(value) || !(s > 0.0) || s > max) {
        why =
            value_text(value) + " is not a number of seconds above 0 and at most " + std::to_string(int(max));
        return false;
    }
    out = s;
    return true;
}

bool read_bool(yyjson_val *value, bool &out, std::string &why) {
    if (!yyjson_is_bool(value)) {
        why = value_text(value) + " is not true or false";
        return false;
    }
    out = yyjson_get_bool(value);
    return true;
}

bool read_int(yyjson_val *value, int64_t lo, int64_t hi, int64_t &out, std::string &why) {
    const bool in_range = yyjson_is_sint(value) ? yyjson_get_sint(value) >= lo && yyjson_get_sint(value) <= hi
                          : yyjson_is_uint(value) ? yyjson_get_uint(value) <= static_cast<uint64_t>(hi) &&
                                                        static_cast<int64_t>(yyjson_get_uint(value)) >= lo
                                                  : false;
    if (!in_range) {
        why = value_text(value) + " is not a whole number from " + std::to_string(lo) + " to " +
              std::to_string(hi);
        return false;
    }
    out = yyjson_is_sint(value) ? yyjson_get_sint(value) : static_cast<int64_t>(yyjson_get_uint(value));
    return true;
}

bool read_string(yyjson_val *value, bool non_empty, std::string &out, std::string &why) {
    if (!yyjson_is_str(value)) {
        why = value_text(value) + " is not a string";
        return false;
    }
    const std::size_t len = yyjson_get_len(value);
    if (non_empty && len == 0) {
        why = "must not be empty";
        return false;
    }
    if (std::memchr(yyjson_get_str(value), '\0', len) != nullptr) {
        why = "holds a NUL character";
        return false;
    }
    out.assign(yyjson_get_str(value), len);
    return true;
}

bool write_seconds(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, double seconds) {
    if (seconds == std::floor(seconds) && seconds <= 1e9)
        return yyjson_mut_obj_add_int(doc, obj, key, static_cast<int64_t>(seconds));
    return yyjson_mut_obj_add_real(doc, obj, key, seconds);
}

const CheckOptions &default_check_options() noexcept {
    static const CheckOptions none;
    return none;
}

bool parse_check_options(const char *json, int32_t type, bool drop_foreign, OptionsRef &result,
                         std::string &message) noexcept {
    try {
        OptionsRef parsed;
        std::string why;
        if (!parse_options(json, type, drop_foreign, parsed, why)) {
            message = std::move(why);
            return false;
        }
        result = std::move(parsed);
        return true;
    } catch (const std::bad_alloc &) {
        try {
            message = "out of memory";
        } catch (const std::bad_alloc &) {
        }
        return false;
    }
}

OptionsRef options_from_stored(const std::string &text, int32_t type) noexcept {
    std::string message;
    OptionsRef parsed;
    if (parse_check_options(text.c_str(), type, false, parsed, message)) return parsed;
    try {
        auto entry = std::make_shared<MonitorOptions>();
        entry->clear_json = text;
        entry->masked_json = mask_stored(text);
        entry->error = message;
        return entry;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

OptionsRef options_for_type(const OptionsRef &options, int32_t type) noexcept {
    if (!options || !options->error.empty()) return options;
    std::string message;
    OptionsRef kept;
    if (!parse_check_options(options->clear_json.c_str(), type, true, kept, message)) return options;
    return kept;
}

}  // namespace ue
