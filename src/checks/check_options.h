// A monitor's check options: what the probes are told beyond the target
// (time limits, the HTTP answer that counts as up, ...), parsed once from the
// JSON object a host sets and kept beside the monitor, so no check parses
// JSON. Every member is optional: an unset one means the probe's behaviour
// without options.
//
// The keys live in one table (check_options.cpp): each row names a key, the
// monitor types it is for, its parser and its writer. A new key is one new
// row and, if needed, a field of the type's sub-struct below.
#ifndef UPTIME_CHECKS_CHECK_OPTIONS_H
#define UPTIME_CHECKS_CHECK_OPTIONS_H

#include <yyjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks/probe_dns_records.h"
#include "core/monitor_options.h"

namespace re2 {
class RE2;
}

namespace ue {

// A range of HTTP codes, both ends included (a single code is lo == hi).
struct StatusRange {
    int32_t lo, hi;
};

struct HttpOptions {
    std::optional<bool> head;                // "method": "HEAD" (true) or "GET"
    std::vector<StatusRange> expect_status;  // empty: 200-399
    std::optional<bool> follow_redirects;
    std::optional<int32_t> max_redirects;
    std::optional<std::string> body_contains;
    std::optional<std::string> body_lacks;
    std::optional<std::string> body_regex;                     // the pattern as given
    std::shared_ptr<const re2::RE2> body_pattern;              // compiled from body_regex
    std::vector<std::pair<std::string, std::string>> headers;  // in the order given
    bool has_headers = false;                                  // "headers": {} is kept as set
    std::optional<double> max_latency;                         // seconds
    std::optional<bool> tls_verify;
    std::optional<std::string> ca_file;
    std::optional<int64_t> max_body;  // bytes

    // Whether the body must be read to decide.
    bool reads_body() const noexcept {
        return body_contains.has_value() || body_lacks.has_value() || body_pattern != nullptr;
    }
};

struct TlsOptions {
    std::optional<bool> tls;                 // TCP_PORT: a TLS handshake after the connect
    std::optional<double> cert_expiry_warn;  // seconds; the host's warning, not the engine's
    std::optional<double> cert_expiry_down;  // seconds; absent: only an expired leaf is down
};

// How long before its leaf certificate expires a monitor warns (by default).
inline constexpr double DEFAULT_CERT_EXPIRY_WARN = 14.0 * 86400.0;

// A DNS monitor with a record type asks for its records instead of
// resolving its name (checks/probe_dns_records.h).
struct DnsOptions {
    DnsRecordType record_type = DnsRecordType::none;
    std::vector<std::string> expect;  // in the answers' form once all keys are read
    std::optional<DnsServer> server;  // unset: the system's name servers
};

struct CheckOptions {
    std::optional<double> timeout;          // seconds, the whole check
    std::optional<double> connect_timeout;  // seconds, the connect alone
    HttpOptions http;
    TlsOptions tls;
    DnsOptions dns;
};

// The options of a monitor without any: every probe's own behaviour.
const CheckOptions &default_check_options() noexcept;

// The largest options text a host may set.
inline constexpr std::size_t OPTIONS_JSON_LIMIT = 65536;

// Parses and checks a whole options object for a monitor of this type.
// Null text, "" and an object without members give a null result and true
// (no options). On false, message says which key is wrong and why (e.g.
// `unknown option "body_regx"`), and result is untouched. With
// drop_foreign, keys that are not for the type are left out instead of
// refused. Never throws: running out of memory is a false with its message.
bool parse_check_options(const char *json, int32_t type, bool drop_foreign, OptionsRef &result,
                         std::string &message) noexcept;

// The options stored in monitors.json for a monitor of this type, as the
// start loads them (text: the member written compactly): valid ones parsed
// as a set would parse them, else kept as they are with the reason they do
// not validate. Null only when memory runs out.
OptionsRef options_from_stored(const std::string &text, int32_t type) noexcept;

// The options after the monitor's type changed to type: the keys for the
// new type kept, the others dropped (null when none is left). Options that
// do not validate stay as they are.
OptionsRef options_for_type(const OptionsRef &options, int32_t type) noexcept;

// --- For the key table's parsers and writers. ---

// A key's parser: reads value into options; false with why (a text without
// the key's name, e.g. `"700" is not a status code or range`).
using OptionParser = bool (*)(yyjson_val *value, CheckOptions &options, std::string &why);
// A key's writer: adds the member named key when options hold it; header
// values in clear only with secrets. False when memory runs out.
using OptionWriter = bool (*)(const CheckOptions &options, yyjson_mut_doc *doc, yyjson_mut_val *obj,
                              const char *key, bool secrets);

// The types a key is for, as bits of (1 << MonitorType).
inline constexpr uint32_t FOR_HTTP = 1u << HTTP;
inline constexpr uint32_t FOR_TCP_PORT = 1u << TCP_PORT;
inline constexpr uint32_t FOR_DNS = 1u << DNS;
inline constexpr uint32_t FOR_PING = 1u << PING;
inline constexpr uint32_t FOR_ALL = FOR_HTTP | FOR_TCP_PORT | FOR_DNS | FOR_PING;

struct OptionKey {
    const char *name;
    uint32_t types;
    OptionParser parse;
    OptionWriter write;
};

// Value readers the parsers share; each gives false with why.
// A number of seconds, more than 0 and at most max.
bool read_seconds(yyjson_val *value, double max, double &out, std::string &why);
bool read_bool(yyjson_val *value, bool &out, std::string &why);
// An integer from lo to hi.
bool read_int(yyjson_val *value, int64_t lo, int64_t hi, int64_t &out, std::string &why);
// A string; non_empty refuses "". NUL bytes are always refused.
bool read_string(yyjson_val *value, bool non_empty, std::string &out, std::string &why);
// Adds a number of seconds as an integer when it is whole, else as a real.
bool write_seconds(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, double seconds);

}  // namespace ue

#endif  // UPTIME_CHECKS_CHECK_OPTIONS_H
