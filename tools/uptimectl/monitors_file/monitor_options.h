// A monitor's check options as the host handles them: the table of keys
// (what each holds and which monitor types it fits), their values, the
// engine's JSON form of them, and their text in plans and views.
//
// The engine holds and validates the options; this side reads them from the
// monitors file and the command line, writes them back, and compares them
// with the stored ones. A header value is a secret: no text made here shows
// one, and a header whose value is unset stands for the value the engine
// has stored (written SECRET_PLACEHOLDER in the monitors file).
#ifndef UPTIMECTL_MONITORS_FILE_MONITOR_OPTIONS_H
#define UPTIMECTL_MONITORS_FILE_MONITOR_OPTIONS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uptimectl {

// What the monitors file and export write for a header value that stays as
// stored.
inline constexpr std::string_view SECRET_PLACEHOLDER = "<secret>";

enum class OptionKind {
    duration,     // seconds, fractions allowed; "1500ms" in the file
    text,         // any text; `choices` limits it when set
    flag,         // true or false
    count,        // a whole number from `least` to `most`
    status_list,  // HTTP status codes and ranges, "200-299" or 401
    text_list,    // a list of texts
    headers,      // header name -> value
};

// Bits of the monitor types a key fits, by the engine's type codes.
inline constexpr unsigned TYPE_HTTP = 1u << 0;
inline constexpr unsigned TYPE_TCP_PORT = 1u << 1;
inline constexpr unsigned TYPE_DNS = 1u << 2;
inline constexpr unsigned TYPE_PING = 1u << 3;
inline constexpr unsigned TYPE_ANY = TYPE_HTTP | TYPE_TCP_PORT | TYPE_DNS | TYPE_PING;

struct OptionKey {
    std::string_view name;
    OptionKind kind;
    unsigned types;                           // TYPE_ bits
    std::vector<std::string_view> choices{};  // text: the values it takes, when any
    int64_t least = 0, most = INT64_MAX;      // count; duration: in milliseconds
};

// Every option, in the order plans and views list them.
const std::vector<OptionKey> &option_keys();
const OptionKey *find_option_key(std::string_view name);
// "HTTP", "HTTP and TCP_PORT monitors", ...: the types a key fits, for messages.
std::string option_types_text(unsigned types);
// True when a key of `types` fits a monitor of type code `type`.
bool option_fits(unsigned types, int64_t type);

struct OptionHeader {
    std::string name;
    std::optional<std::string> value;  // unset: the value stored for this name
    int64_t line = 0, column = 0;      // where the file has it
    bool operator==(const OptionHeader &o) const { return name == o.name && value == o.value; }
};

// The header of `headers` named `name` in any case, or nullptr.
const OptionHeader *find_header(const std::vector<OptionHeader> &headers, std::string_view name);

// Why one more header `name` with value `value` cannot join `headers`, or
// "": a name given already in any case, or a value over the 8192 bytes a
// check sends. The text never repeats the value.
std::string option_header_problem(const std::vector<OptionHeader> &headers, std::string_view name,
                                  std::string_view value);

struct OptionValue {
    double seconds = 0;                 // duration
    std::string text;                   // text
    bool flag = false;                  // flag
    int64_t count = 0;                  // count
    std::vector<std::string> items;     // status_list ("200-299", "401") and text_list
    std::vector<OptionHeader> headers;  // headers
};

struct OptionPlace {
    int64_t line = 0, column = 0;
};

struct MonitorOptions {
    std::map<std::string, OptionValue> values;  // by key name
    std::map<std::string, OptionPlace> places;  // where the file sets each key, when it does
    bool empty() const noexcept { return values.empty(); }
};

// A status item as the engine takes it: "401" or "200-299" (a range of one
// code is that code), or nothing when it is no code from 100 to 599 or
// range of them, low end first.
std::optional<std::string> normal_status_item(std::string_view text);

// A duration of the options ("5s", "1500ms", "1m30s") in seconds, or nothing.
std::optional<double> option_duration_seconds(std::string_view text);
// Seconds as the file writes them: "5s", "1m30s", "1500ms".
std::string option_duration_text(double seconds);

// Reads one value given as text, as the command line gives it, into
// `into`: a duration, a text (of its choices, upper-cased), a count, or one
// more item of a list ("200-299" or "401" for a status list); a flag reads
// "true" or "false". Returns why it cannot, or "" when it did.
std::string read_option_text(const OptionKey &key, std::string_view text, OptionValue &into);

// The engine's JSON object for `options`. A header with its value unset
// takes the value `stored` holds for its name; `missing` receives the name
// of such a header that `stored` lacks (and the object is not to be used).
std::string options_to_json(const MonitorOptions &options, const MonitorOptions *stored = nullptr,
                            std::string *missing = nullptr);
// The options of the engine's JSON object; "", "{}" and null are none.
// Members of a kind other than their key's, and keys this host does not
// know, are kept out and named in `problems`.
MonitorOptions options_from_json(std::string_view json, std::vector<std::string> *problems = nullptr);

// True when applying `wanted` over `stored` changes nothing: the same keys
// and values, status lists compared as sets of codes, and a header of
// unset value equal to the stored one of its name.
bool same_options(const MonitorOptions &stored, const MonitorOptions &wanted);
// The differences as plan parts: "timeout 5s -> 2s", "body_contains
// \"Welcome\" -> none", "header Authorization changed"; never a header value.
std::vector<std::string> option_differences(const MonitorOptions &stored, const MonitorOptions &wanted);
// Each key and its value, "timeout 2s", "expect_status [200-299, 401]",
// "headers Authorization: <secret>"; header values masked.
std::vector<std::string> describe_options(const MonitorOptions &options);
// One value as a plan or view shows it, header values masked.
std::string option_value_text(const OptionKey &key, const OptionValue &value);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_MONITOR_OPTIONS_H
