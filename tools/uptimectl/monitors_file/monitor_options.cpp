// The options' key table, their JSON form and their text.
#include "monitors_file/monitor_options.h"

#include <fmt/format.h>
#include <yyjson.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "base/json_doc.h"
#include "base/owners.h"
#include "monitors_file/duration.h"

namespace uptimectl {
namespace {

// A statement of each key: its name, its kind, the types it fits.
// The engine takes durations of checks up to an hour, in milliseconds here.
constexpr int64_t HOUR_MS = 3'600'000;

// A statement of each key: its name, its kind, the types it fits, in the
// order the engine writes them.
const std::vector<OptionKey> KEYS{
    {"timeout", OptionKind::duration, TYPE_ANY, {}, 1, HOUR_MS},
    {"connect_timeout", OptionKind::duration, TYPE_HTTP | TYPE_TCP_PORT, {}, 1, HOUR_MS},
    {"method", OptionKind::text, TYPE_HTTP, {"GET", "HEAD"}},
    {"expect_status", OptionKind::status_list, TYPE_HTTP},
    {"follow_redirects", OptionKind::flag, TYPE_HTTP},
    {"max_redirects", OptionKind::count, TYPE_HTTP, {}, 0, 50},
    {"body_contains", OptionKind::text, TYPE_HTTP},
    {"body_lacks", OptionKind::text, TYPE_HTTP},
    {"body_regex", OptionKind::text, TYPE_HTTP},
    {"headers", OptionKind::headers, TYPE_HTTP},
    {"max_latency", OptionKind::duration, TYPE_HTTP, {}, 1, HOUR_MS},
    {"tls_verify", OptionKind::flag, TYPE_HTTP | TYPE_TCP_PORT},
    {"ca_file", OptionKind::text, TYPE_HTTP | TYPE_TCP_PORT},
    {"max_body", OptionKind::count, TYPE_HTTP, {}, 1, 64 << 20},
    {"tls", OptionKind::flag, TYPE_TCP_PORT},
    {"cert_expiry_warn", OptionKind::duration, TYPE_HTTP | TYPE_TCP_PORT, {}, 0},
    {"cert_expiry_down", OptionKind::duration, TYPE_HTTP | TYPE_TCP_PORT, {}, 0},
    {"record_type", OptionKind::text, TYPE_DNS, {"A", "AAAA", "CNAME", "MX", "TXT", "NS"}},
    {"expect", OptionKind::text_list, TYPE_DNS},
    {"server", OptionKind::text, TYPE_DNS},
};

// Rounds to the nearest millisecond rather than cutting, so a product that lands a hair under a
// whole number still gives that number. The comparison, the JSON and the text of a duration all go
// through here, so they agree on when two durations are the same.
int64_t milliseconds(double seconds) {
    return std::llround(seconds * 1000.0);
}

// Status items in an order of their own and without repeats, so that two
// lists naming the same codes compare equal.
std::vector<std::string> status_set(const std::vector<std::string> &items) {
    // Each item becomes a (low, high) pair: "404" gives (404, 404) and "200-299" gives (200, 299).
    // Parse errors are not looked at, so the items must already be in the form normal_status_item
    // returns.
    std::vector<std::pair<int, int>> ranges;
    for (const std::string &item : items) {
        int low = 0, high = 0;
        const std::size_t dash = item.find('-');
        // from_chars stops at the first character that is not a digit, so for "200-299" this reads
        // 200 and leaves the dash alone. The part after the dash then replaces the copy in high.
        std::from_chars(item.data(), item.data() + item.size(), low);
        high = low;
        if (dash != std::string::npos)
            std::from_chars(item.data() + dash + 1, item.data() + item.size(), high);
        ranges.emplace_back(low, high);
    }
    std::sort(ranges.begin(), ranges.end());
    // unique drops only neighbouring repeats, so the sort has to come first.
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    std::vector<std::string> out;
    // A pair with equal ends is written as a single code, so "404" and "404-404" come out alike.
    for (const auto &[low, high] : ranges)
        out.push_back(low == high ? std::to_string(low) : fmt::format("{}-{}", low, high));
    return out;
}

// Compares only the member of OptionValue that the key's kind uses. The arguments are not
// interchangeable: `a` is the stored value and `b` the wanted one, and a wanted header without a
// value accepts whatever is stored.
bool same_value(const OptionKey &key, const OptionValue &a, const OptionValue &b) {
    switch (key.kind) {
        case OptionKind::duration:
            // Compared as whole milliseconds, so that rounding noise in the doubles does not count
            // as a change.
            return milliseconds(a.seconds) == milliseconds(b.seconds);
        case OptionKind::text:
            return a.text == b.text;
        case OptionKind::flag:
            return a.flag == b.flag;
        case OptionKind::count:
            return a.count == b.count;
        case OptionKind::status_list:
            return status_set(a.items) == status_set(b.items);
        case OptionKind::text_list:
            // Order counts here, unlike for status lists: the same texts in another order are a
            // different value.
            return a.items == b.items;
        case OptionKind::headers:
            // The loop below only looks for the wanted headers among the stored ones. Comparing
            // the sizes first is what catches a stored header that is no longer wanted.
            if (a.headers.size() != b.headers.size()) return false;
            for (const OptionHeader &want : b.headers) {
                const OptionHeader *have = find_header(a.headers, want.name);
                // find_header ignores case, so the exact name is compared again; a name that
                // differs only in case is a difference, which option_differences reports as a
                // rename.
                if (have == nullptr || have->name != want.name) return false;
                // A wanted header with no value means "keep what is stored", so only a given value
                // is compared.
                if (want.value && have->value != want.value) return false;
            }
            return true;
    }
    return false;
}

// Escapes just the quote and the backslash, so a"b becomes "a\"b" with its outer quotes. Other
// characters, control characters included, pass through unchanged; this is text for display, not a
// JSON encoder.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

// Returns the first header whose name matches in any case, or null. The pointer refers into
// `headers` and is lost once that vector grows or goes away. The four-iterator form of equal also
// compares lengths, so a prefix is no match, and the unsigned char parameters keep tolower within
// the range it is defined for.
const OptionHeader *find_header(const std::vector<OptionHeader> &headers, std::string_view name) {
    for (const OptionHeader &h : headers)
        if (std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(),
                       [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); }))
            return &h;
    return nullptr;
}

// Returns an empty string when the header may be added. `headers` must hold only the headers
// accepted before this one: call it before appending, or the header is found as its own duplicate.
std::string option_header_problem(const std::vector<OptionHeader> &headers, std::string_view name,
                                  std::string_view value) {
    if (const OptionHeader *seen = find_header(headers, name))
        return fmt::format("header '{}' is given already as '{}' (names are the same in any case)", name,
                           seen->name);
    // A value of exactly 8192 bytes still passes. The message names the header but leaves its
    // value out.
    if (value.size() > 8192) return fmt::format("the value of header '{}' is over 8192 bytes", name);
    return {};
}

// The order of this table is also the order in which options_to_json, option_differences and
// describe_options write their output, so moving a row changes all three.
const std::vector<OptionKey> &option_keys() {
    return KEYS;
}

// The pointer refers into KEYS, which does not change after it is built, so callers may keep it.
// KEYS is built during start-up, so static initialisers in other source files must not rely on it.
// Names are matched in exact case; an unknown one gives null.
const OptionKey *find_option_key(std::string_view name) {
    for (const OptionKey &k : KEYS)
        if (k.name == name) return &k;
    return nullptr;
}

// Bit n of `types` stands for type code n, so code 2 is tested with 1u << 2, which is 4. The range
// check must stay in front of the shift, because shifting by a negative or too large count is
// undefined.
bool option_fits(unsigned types, int64_t type) {
    return type >= 0 && type < 4 && (types & (1u << type)) != 0;
}

// NAMES is indexed by the same bit numbers that option_fits tests, so its order must follow the
// type codes. A mask with bits 0 and 1 set gives "HTTP and TCP_PORT monitors".
std::string option_types_text(unsigned types) {
    std::vector<std::string> names;
    static constexpr const char *NAMES[] = {"HTTP", "TCP_PORT", "DNS", "PING"};
    for (unsigned i = 0; i < 4; ++i)
        if ((types & (1u << i)) != 0) names.emplace_back(NAMES[i]);
    return fmt::format("{} monitors", fmt::join(names, " and "));
}

// Gives the one spelling under which a status item is stored: "404" stays, "200-200" becomes
// "200", and "299-200" is refused because it runs backwards. Both read_option_text and
// options_from_json use it, so items from either side can be compared by status_set.
std::optional<std::string> normal_status_item(std::string_view text) {
    auto code = [](std::string_view part) -> std::optional<int> {
        int value = 0;
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The end check refuses trailing text such as "20x", and the length check refuses padded
        // numbers such as "0200", which from_chars alone would read as 200.
        if (error != std::errc() || end != part.data() + part.size() || part.size() != 3) return std::nullopt;
        if (value < 100 || value > 599) return std::nullopt;
        return value;
    };
    const std::size_t dash = text.find('-');
    // Without a dash, find returns npos and substr yields the whole text. With two dashes, as in
    // "200-299-300", the second part is "299-300" and fails the end check.
    const std::optional<int> low = code(text.substr(0, dash));
    const std::optional<int> high = dash == std::string_view::npos ? low : code(text.substr(dash + 1));
    if (!low || !high || *high < *low) return std::nullopt;
    return *low == *high ? std::to_string(*low) : fmt::format("{}-{}", *low, *high);
}

// Options hold seconds as a double, so "1500ms" becomes 1.5. Text that parse_duration_ms does not
// accept gives nothing.
std::optional<double> option_duration_seconds(std::string_view text) {
    const std::optional<int64_t> ms = parse_duration_ms(text);
    if (!ms) return std::nullopt;
    return static_cast<double>(*ms) / 1000.0;
}

// A duration that is not a whole number of seconds is written in milliseconds, 1.5 as "1500ms",
// since format_duration is handed whole seconds and would lose the rest.
std::string option_duration_text(double seconds) {
    const int64_t ms = milliseconds(seconds);
    if (ms % 1000 != 0) return fmt::format("{}ms", ms);
    return format_duration(ms / 1000);
}

// Returns an empty string on success, otherwise the reason for refusing the text, and in that case
// `into` is left as it was. For the two list kinds each call appends one item, so a list is read
// by calling this once per item with the same `into`; the other kinds overwrite.
std::string read_option_text(const OptionKey &key, std::string_view text, OptionValue &into) {
    switch (key.kind) {
        case OptionKind::duration: {
            const std::optional<double> seconds = option_duration_seconds(text);
            if (!seconds) return fmt::format("\"{}\" is not a duration such as 2s, 1500ms or 1m30s", text);
            // The limits in KEYS are in milliseconds. A key whose least is 1 refuses a zero
            // duration, while cert_expiry_warn and cert_expiry_down have 0 there and accept it.
            if (*seconds * 1000 < static_cast<double>(key.least))
                return fmt::format("\"{}\" must be longer than 0s", text);
            if (*seconds * 1000 > static_cast<double>(key.most))
                return fmt::format("\"{}\" is longer than {}", text, format_duration(key.most / 1000));
            into.seconds = *seconds;
            return {};
        }
        case OptionKind::text: {
            if (text.empty()) return "must not be empty";
            std::string value(text);
            // A key with choices takes them in any case and stores the upper-case form, so "get"
            // is kept as "GET" and later compares equal to it. Text without choices keeps its
            // case.
            if (!key.choices.empty()) {
                std::transform(value.begin(), value.end(), value.begin(),
                               [](unsigned char c) { return std::toupper(c); });
                if (std::find(key.choices.begin(), key.choices.end(), value) == key.choices.end())
                    return fmt::format("\"{}\" is none of {}", text, fmt::join(key.choices, ", "));
            }
            into.text = std::move(value);
            return {};
        }
        case OptionKind::flag:
            // Only these exact lower-case words are taken; "True" or "1" is refused.
            if (text != "true" && text != "false") return "must be true or false";
            into.flag = text == "true";
            return {};
        case OptionKind::count: {
            int64_t count = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
            // Refuses trailing text ("5s"), numbers too large for int64_t and those outside the
            // key's limits: for max_redirects 0 and 50 pass and 51 does not. A most of INT64_MAX
            // means no upper limit, so the message then names only the lower one.
            if (error != std::errc() || end != text.data() + text.size() || count < key.least ||
                count > key.most)
                return key.most == INT64_MAX
                           ? fmt::format("must be a whole number from {}", key.least)
                           : fmt::format("must be a whole number from {} to {}", key.least, key.most);
            into.count = count;
            return {};
        }
        case OptionKind::status_list: {
            const std::optional<std::string> item = normal_status_item(text);
            if (!item)
                return fmt::format(
                    "\"{}\" is not a status code from 100 to 599 or a range of them such as "
                    "\"200-299\"",
                    text);
            into.items.push_back(*item);
            return {};
        }
        case OptionKind::text_list:
            if (text.empty()) return "must not be empty";
            // The text is one item and is not split, so a comma in it stays part of the item.
            into.items.emplace_back(text);
            return {};
        // A header needs a name and a value, which one text cannot carry, so this kind ends in the
        // message below.
        case OptionKind::headers:
            break;
    }
    return "is not given as one text";
}

// Writes the options that are set, in the order of KEYS. A header without a value takes the one
// `stored` has under that name; if there is none, the result is an empty string and `missing`,
// when given, receives the header's name. Callers can tell that from success, because even an
// empty set of options is written as "{}".
std::string options_to_json(const MonitorOptions &options, const MonitorOptions *stored,
                            std::string *missing) {
    const ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    const std::vector<OptionHeader> *kept = nullptr;
    if (stored != nullptr)
        if (const auto it = stored->values.find("headers"); it != stored->values.end())
            kept = &it->second.headers;
    for (const OptionKey &key : KEYS) {
        const auto it = options.values.find(std::string(key.name));
        if (it == options.values.end()) continue;
        const OptionValue &v = it->second;
        // yyjson_mut_strn keeps a pointer instead of copying, which works because the names in
        // KEYS outlive the document. The option values below use the copying calls; for headers
        // that is essential, as `text` ends with each turn of the loop.
        yyjson_mut_val *name = yyjson_mut_strn(d, key.name.data(), key.name.size());
        yyjson_mut_val *value = nullptr;
        switch (key.kind) {
            case OptionKind::duration:
                value = yyjson_mut_real(d, static_cast<double>(milliseconds(v.seconds)) / 1000.0);
                // Whole seconds replace the real with an integer, so 2000 ms is written as 2 and
                // 1500 ms as 1.5.
                if (milliseconds(v.seconds) % 1000 == 0)
                    value = yyjson_mut_sint(d, milliseconds(v.seconds) / 1000);
                break;
            case OptionKind::text:
                value = yyjson_mut_strncpy(d, v.text.data(), v.text.size());
                break;
            case OptionKind::flag:
                value = yyjson_mut_bool(d, v.flag);
                break;
            case OptionKind::count:
                value = yyjson_mut_sint(d, v.count);
                break;
            case OptionKind::status_list:
                // Each item as text, "401" or "200-299", which the engine
                // reads the same as a number.
            case OptionKind::text_list:
                value = yyjson_mut_arr(d);
                for (const std::string &item : v.items)
                    yyjson_mut_arr_add_strncpy(d, value, item.data(), item.size());
                break;
            case OptionKind::headers:
                value = yyjson_mut_obj(d);
                for (const OptionHeader &h : v.headers) {
                    std::optional<std::string> text = h.value;
                    if (!text) {
                        const OptionHeader *old = kept != nullptr ? find_header(*kept, h.name) : nullptr;
                        // A stored header can itself lack a value, so finding the name is not
                        // enough. Giving up here keeps a header from being sent with an empty or
                        // invented value.
                        if (old == nullptr || !old->value) {
                            if (missing != nullptr) *missing = h.name;
                            return {};
                        }
                        text = old->value;
                    }
                    yyjson_mut_obj_add(value, yyjson_mut_strncpy(d, h.name.data(), h.name.size()),
                                       yyjson_mut_strncpy(d, text->data(), text->size()));
                }
                break;
        }
        yyjson_mut_obj_add(root, name, value);
    }
    std::size_t length = 0;
    const ue::YyjsonText text(yyjson_mut_write(d, 0, &length));
    return text ? std::string(text.get(), length) : std::string("{}");
}

// Empty text and a JSON null both mean no options. Otherwise every option that can be read is
// returned, and each one that cannot is left out and described in `problems`, if given. Only the
// kind of a value is checked here, plus the form of status items; the limits and choices in KEYS
// are applied by read_option_text.
MonitorOptions options_from_json(std::string_view json, std::vector<std::string> *problems) {
    MonitorOptions out;
    if (json.empty()) return out;
    const ue::YyjsonDoc doc(yyjson_read(json.data(), json.size(), 0));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    auto problem = [&](std::string text) {
        if (problems != nullptr) problems->push_back(std::move(text));
    };
    // After a failed parse root is a null pointer, which yyjson_is_null answers with false. Broken
    // JSON therefore goes on to the object check and is reported, while a literal null is
    // accepted.
    if (yyjson_is_null(root)) return out;
    if (!yyjson_is_obj(root)) {
        problem("the options are not a JSON object");
        return out;
    }
    std::size_t index = 0, count = 0;
    yyjson_val *k = nullptr, *v = nullptr;
    yyjson_obj_foreach(root, index, count, k, v) {
        const std::string name = yyjson_get_str(k);
        const OptionKey *key = find_option_key(name);
        if (key == nullptr) {
            problem(fmt::format("unknown option \"{}\"", name));
            continue;
        }
        OptionValue value;
        bool fits = true;
        switch (key->kind) {
            case OptionKind::duration:
                // The value is read even when its kind is wrong: yyjson's getters then return zero
                // or false, and the value is dropped at the `fits` check below.
                fits = yyjson_is_num(v);
                value.seconds = yyjson_get_num(v);
                break;
            case OptionKind::text:
                fits = yyjson_is_str(v);
                if (fits) value.text.assign(yyjson_get_str(v), yyjson_get_len(v));
                break;
            case OptionKind::flag:
                fits = yyjson_is_bool(v);
                value.flag = yyjson_get_bool(v);
                break;
            case OptionKind::count:
                // A number written with a fraction, even 5.0, is a real to yyjson and does not
                // fit.
                fits = yyjson_is_int(v);
                value.count = yyjson_get_sint(v);
                break;
            case OptionKind::status_list:
            case OptionKind::text_list: {
                fits = yyjson_is_arr(v);
                std::size_t i = 0, n = 0;
                yyjson_val *item = nullptr;
                yyjson_arr_foreach(v, i, n, item) {
                    std::optional<std::string> text;
                    if (yyjson_is_str(item)) text.emplace(yyjson_get_str(item), yyjson_get_len(item));
                    if (key->kind == OptionKind::status_list) {
                        // A status code may be a number or a text: 401 and "401" both end up as
                        // "401". In a text_list a number leaves `text` unset and so does not fit.
                        if (yyjson_is_int(item)) text = std::to_string(yyjson_get_sint(item));
                        if (text) text = normal_status_item(*text);
                    }
                    if (!text) {
                        fits = false;
                        break;
                    }
                    value.items.push_back(std::move(*text));
                }
                break;
            }
            case OptionKind::headers: {
                fits = yyjson_is_obj(v);
                std::size_t i = 0, n = 0;
                yyjson_val *hk = nullptr, *hv = nullptr;
                yyjson_obj_foreach(v, i, n, hk, hv) {
                    if (!yyjson_is_str(hv)) {
                        fits = false;
                        break;
                    }
                    value.headers.push_back(
                        {yyjson_get_str(hk), std::string(yyjson_get_str(hv), yyjson_get_len(hv))});
                }
                break;
            }
        }
        // One bad element rejects the whole option: the list [200, "abc"] yields no expect_status
        // at all rather than just 200.
        if (!fits) {
            problem(fmt::format("option \"{}\" does not hold a value of its kind", name));
            continue;
        }
        out.values.emplace(name, std::move(value));
    }
    return out;
}

// Equality is defined as having nothing to report, so this and the list of changes cannot
// disagree. The order of the arguments matters, as a wanted header without a value matches any
// stored value.
bool same_options(const MonitorOptions &stored, const MonitorOptions &wanted) {
    return option_differences(stored, wanted).empty();
}

std::string option_value_text(const OptionKey &key, const OptionValue &value) {
    switch (key.kind) {
        case OptionKind::duration:
            return option_duration_text(value.seconds);
        case OptionKind::text:
            // A text from a fixed set of choices is shown bare, as in GET; free text is quoted so
            // that its spaces and its ends can be seen.
            return key.choices.empty() ? quoted(value.text) : value.text;
        case OptionKind::flag:
            return value.flag ? "true" : "false";
        case OptionKind::count:
            return std::to_string(value.count);
        case OptionKind::status_list:
            return fmt::format("[{}]", fmt::join(value.items, ", "));
        case OptionKind::text_list: {
            std::vector<std::string> items;
            for (const std::string &item : value.items) items.push_back(quoted(item));
            return fmt::format("[{}]", fmt::join(items, ", "));
        }
        case OptionKind::headers: {
            std::vector<std::string> items;
            // Header values may be secrets, so the placeholder is printed for each of them,
            // whether or not a value is set.
            for (const OptionHeader &h : value.headers)
                items.push_back(fmt::format("{}: {}", h.name, SECRET_PLACEHOLDER));
            return items.empty() ? "none" : fmt::format("{}", fmt::join(items, ", "));
        }
    }
    return {};
}

// Lists what changes from `stored` to `wanted`, in the order of KEYS. An option set on one side
// only is shown against "default": a max_redirects of 5 that is no longer wanted gives
// "max_redirects 5 -> default". Headers get one entry each and never show their values.
std::vector<std::string> option_differences(const MonitorOptions &stored, const MonitorOptions &wanted) {
    std::vector<std::string> parts;
    for (const OptionKey &key : KEYS) {
        const std::string name(key.name);
        const auto have = stored.values.find(name);
        const auto want = wanted.values.find(name);
        const bool had = have != stored.values.end();
        const bool wants = want != wanted.values.end();
        if (!had && !wants) continue;
        if (had && wants && same_value(key, have->second, want->second)) continue;
        if (key.kind != OptionKind::headers) {
            parts.push_back(fmt::format("{} {} -> {}", name,
                                        had ? option_value_text(key, have->second) : "default",
                                        wants ? option_value_text(key, want->second) : "default"));
            continue;
        }
        // An absent headers option is treated as an empty list, so it does not differ from one
        // that is present but empty. `none` is a named static so that the references below bind to
        // an existing vector instead of a copy.
        static const std::vector<OptionHeader> none;
        const std::vector<OptionHeader> &before = had ? have->second.headers : none;
        const std::vector<OptionHeader> &after = wants ? want->second.headers : none;
        for (const OptionHeader &h : before)
            if (find_header(after, h.name) == nullptr)
                parts.push_back(fmt::format("header {} removed", h.name));
        for (const OptionHeader &h : after) {
            // The cases are tried in order and give at most one entry per header, so one that
            // changes both the case of its name and its value is reported only as renamed. A
            // wanted header without a value adds nothing when the name is the same.
            const OptionHeader *old = find_header(before, h.name);
            if (old == nullptr)
                parts.push_back(fmt::format("header {} added", h.name));
            else if (old->name != h.name)
                parts.push_back(fmt::format("header {} renamed {}", old->name, h.name));
            else if (h.value && old->value != h.value)
                parts.push_back(fmt::format("header {} changed", h.name));
        }
    }
    return parts;
}

// Walks KEYS rather than the stored values, so the output follows the table's order and a name
// that is not in the table is passed over. Options that are not set are left out, not shown as
// defaults.
std::vector<std::string> describe_options(const MonitorOptions &options) {
    std::vector<std::string> parts;
    for (const OptionKey &key : KEYS)
        if (const auto it = options.values.find(std::string(key.name)); it != options.values.end())
            parts.push_back(fmt::format("{} {}", key.name, option_value_text(key, it->second)));
    return parts;
}

}  // namespace uptimectl
