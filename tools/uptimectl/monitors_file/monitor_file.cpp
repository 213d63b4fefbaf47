// Reading the monitors file with toml++: the key tables, the checks of each
// value, and the checks across monitors (unique names and ids, the engine's
// table size).
#include "monitors_file/monitor_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "base/owners.h"
#include "base/robust.h"
#include "failure.h"
#include "monitors_file/duration.h"
#include "monitors_file/target.h"

namespace uptimectl {
namespace {

// Reads a monitors file into a MonitorFile and gathers its faults as FileErrors with line and
// column, so that one run can report many of them. toml++ parses the text; read_keys then walks
// each table through an array of Key rows whose functions check a value and store it, while check
// options go through read_options. Checks across tables run last, over the records built so far,
// and the errors are sorted by line. A value that fails its check leaves its field as it was, so a
// result counts only when no errors came with it. This class is the shared sink the readers write
// to.
class Errors {
public:
    explicit Errors(std::vector<FileError> &out) : out_(out) {}
    // Keeps only the beginning of the region. The line is what the errors are sorted by later, and
    // what export uses to find the monitor concerned.
    void add(const toml::source_region &where, std::string message) {
        out_.push_back({static_cast<int64_t>(where.begin.line), static_cast<int64_t>(where.begin.column),
                        std::move(message)});
    }

private:
    // The caller's own vector: errors already in it are kept, and it must outlive this object.
    std::vector<FileError> &out_;
};

// True when `text` is well-formed UTF-8 without NUL bytes (which the engine's
// text fields would cut at).
bool is_clean_utf8(std::string_view text) {
    // Each round reads one whole character: the lead byte tells how many bytes follow and gives
    // the top bits, and each following byte adds six. For C3 A9 that is 0x03, then 0x03 << 6 |
    // 0x29 = 0xE9.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0) return false;
        std::size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            // A continuation byte without a lead byte, or a lead byte from 0xF8 up, cannot begin a
            // character.
            return false;
        }
        // The last byte needed is at i + extra and must lie inside the text. A text ending after
        // the first two bytes of a three-byte character stops here, before anything past the end
        // is read.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3F);
        }
        // The smallest code that needs 1, 2, 3 or 4 bytes, indexed by `extra`. A smaller one is an
        // overlong form: C0 80 would spell NUL in two bytes and get round the check for a zero
        // byte. Surrogates, such as ED A0 80 for 0xD800, and codes past the end of Unicode are
        // refused as well.
        static constexpr std::array<uint32_t, 4> least{0, 0x80, 0x800, 0x10000};
        if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// A string value, or an error naming the key; nothing on an error.
std::optional<std::string> string_of(const toml::node &node, std::string_view key, Errors &errors) {
    // as_string gives null for any other TOML type, so a number is not turned into text.
    const auto *value = node.as_string();
    if (value == nullptr) {
        errors.add(node.source(), fmt::format("'{}' must be a string", key));
        return std::nullopt;
    }
    if (!is_clean_utf8(value->get())) {
        errors.add(node.source(), fmt::format("'{}' is not valid UTF-8 text", key));
        return std::nullopt;
    }
    return value->get();
}

// A string of at most `limit` bytes that is not empty.
std::optional<std::string> text_of(const toml::node &node, std::string_view key, std::size_t limit,
                                   Errors &errors) {
    // A failure in here has been reported already, so the caller just passes on the empty result;
    // the same holds for the other readers built on string_of.
    std::optional<std::string> text = string_of(node, key, errors);
    if (!text) return std::nullopt;
    if (text->empty()) {
        errors.add(node.source(), fmt::format("'{}' must not be empty", key));
        return std::nullopt;
    }
    // Counted in bytes, not characters: a two-byte letter such as é uses up two of the limit.
    if (text->size() > limit) {
        errors.add(node.source(), fmt::format("'{}' is {} bytes long; the engine keeps at most {}", key,
                                              text->size(), limit));
        return std::nullopt;
    }
    return text;
}

// A count of results for the alert policy: a whole number from 1.
std::optional<int64_t> count_of(const toml::node &node, std::string_view key, Errors &errors) {
    // A float is not an integer to toml++, so 3.0 is refused like a string.
    const auto *value = node.as_integer();
    if (value == nullptr) {
        errors.add(node.source(), fmt::format("'{}' must be a whole number", key));
        return std::nullopt;
    }
    if (value->get() < 1 || value->get() > 1000000) {
        errors.add(node.source(), fmt::format("'{}' = {} must be from 1 to 1000000", key, value->get()));
        return std::nullopt;
    }
    return value->get();
}

// A period of whole seconds, at least one.
std::optional<int64_t> period_of(const toml::node &node, std::string_view key, Errors &errors) {
    const std::optional<std::string> text = string_of(node, key, errors);
    if (!text) return std::nullopt;
    const std::optional<int64_t> ms = parse_duration_ms(*text);
    // The order matters: the value may be looked at only once the text has parsed. "2000ms" passes
    // and gives 2, "1500ms" leaves 500 over and is refused, and "0s" falls below the minimum.
    if (!ms || *ms < 1000 || *ms % 1000 != 0) {
        errors.add(
            node.source(),
            fmt::format("'{}' = \"{}\" is not a duration of whole seconds, at least 1s, such as 30s or 1h",
                        key, *text));
        return std::nullopt;
    }
    return *ms / 1000;
}

// A flap threshold: 0 (never flapping) or a number of status changes from 2.
std::optional<int64_t> flap_threshold_of(const toml::node &node, Errors &errors) {
    const auto *value = node.as_integer();
    // 1 is refused along with negative numbers, since only 0 and 2 to 1000000 are accepted. A
    // wrong type and a wrong number share one message.
    if (value == nullptr || (value->get() != 0 && (value->get() < 2 || value->get() > 1000000))) {
        errors.add(node.source(),
                   "'flap_threshold' must be 0 (never flapping) or a whole number of status changes from 2 "
                   "to 1000000");
        return std::nullopt;
    }
    return value->get();
}

// The group wait: whole seconds, 0 to send every notice alone, at most an hour.
std::optional<int64_t> group_wait_of(const toml::node &node, Errors &errors) {
    const std::optional<std::string> text = string_of(node, "group_wait", errors);
    if (!text) return std::nullopt;
    const std::optional<int64_t> ms = parse_duration_ms(*text);
    // Unlike period_of this lets 0 through. The upper end is included: "1h" is 3600000 ms and
    // passes, "61m" is 3660000 and does not.
    if (!ms || *ms % 1000 != 0 || *ms > 3600 * 1000) {
        errors.add(node.source(),
                   fmt::format("'group_wait' = \"{}\" is not a duration of whole seconds from 0s to 1h, such "
                               "as 10s",
                               *text));
        return std::nullopt;
    }
    return *ms / 1000;
}

// The names of depends_on, each with its place; a repeat counts once.
std::vector<FileDependency> dependencies_of(const toml::node &node, Errors &errors,
                                            std::string_view key = "depends_on") {
    // Reading goes on past a bad item, so each bad item gets its own error and the good names are
    // still returned for the later checks.
    std::vector<FileDependency> out;
    const toml::array *list = node.as_array();
    // The message names depends_on whatever `key` is; the reader of a window's `monitors` makes
    // sure of an array before it calls this.
    if (list == nullptr) {
        errors.add(node.source(), "'depends_on' must be a list of monitor names, e.g. [\"router\"]");
        return out;
    }
    for (const toml::node &item : *list) {
        std::optional<std::string> name = text_of(item, key, MAX_NAME_BYTES, errors);
        if (!name) continue;
        if (std::any_of(out.begin(), out.end(), [&](const FileDependency &d) { return d.name == *name; }))
            continue;
        // The place of the item is stored with the name because check_dependencies and
        // check_window_names run after the TOML nodes have been left behind, and report at this
        // place.
        out.push_back({std::move(*name), static_cast<int64_t>(item.source().begin.line),
                       static_cast<int64_t>(item.source().begin.column)});
    }
    return out;
}

// Takes TOML's own booleans only; the string "true" and the number 1 are errors.
std::optional<bool> bool_of(const toml::node &node, std::string_view key, Errors &errors) {
    const auto *value = node.as_boolean();
    if (value == nullptr) {
        errors.add(node.source(), fmt::format("'{}' must be true or false", key));
        return std::nullopt;
    }
    return value->get();
}

// An http:// or https:// URL with a host.
std::optional<std::string> receiver_url_of(const toml::node &node, std::string_view key, Errors &errors) {
    std::optional<std::string> url = text_of(node, key, 2047, errors);
    if (!url) return std::nullopt;
    std::string lower(*url);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The length of the scheme, and so the index where the host begins; 0 stands for neither
    // scheme.
    const std::size_t rest = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
    if (rest == 0 || rest >= url->size() ||
        std::string_view("/?#:").find((*url)[rest]) != std::string_view::npos ||
        std::any_of(url->begin(), url->end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; })) {
        errors.add(node.source(),
                   fmt::format("'{}' = \"{}\" is not an http:// or https:// URL with a host", key, *url));
        return std::nullopt;
    }
    return url;
}

// A table of text values, such as labels or headers.
std::vector<std::pair<std::string, std::string>> text_table_of(const toml::node &node, std::string_view key,
                                                               Errors &errors) {
    std::vector<std::pair<std::string, std::string>> out;
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        errors.add(node.source(), fmt::format("'{}' must be a table of strings", key));
        return out;
    }
    // A bad entry is reported under its dotted name, such as labels.team, and left out; the rest
    // of the table is still read.
    for (const auto &[name, value] : *table)
        if (auto text = string_of(value, fmt::format("{}.{}", key, name.str()), errors))
            out.emplace_back(std::string(name.str()), std::move(*text));
    return out;
}

// A webhook's headers: a table of text values, each name and value fit for
// a header line; an unfit one is an error at its own place in the file.
std::vector<std::pair<std::string, std::string>> headers_of(const toml::node &node, Errors &errors) {
    std::vector<std::pair<std::string, std::string>> out;
    const toml::table *table = node.as_table();
    if (table == nullptr) {
        errors.add(node.source(), "'headers' must be a table of strings");
        return out;
    }
    for (const auto &[name, value] : *table) {
        // The name is checked alone, with an empty value, so that its error is placed at the key.
        // Once it has passed, a problem found by the second call can only come from the value and
        // is placed there.
        if (const std::string why = header_problem(name.str(), {}); !why.empty()) {
            errors.add(name.source(), why);
            continue;
        }
        std::optional<std::string> text = string_of(value, fmt::format("headers.{}", name.str()), errors);
        if (!text) continue;
        if (const std::string why = header_problem(name.str(), *text); !why.empty())
            errors.add(value.source(), why);
        else
            out.emplace_back(std::string(name.str()), std::move(*text));
    }
    return out;
}

// The [alerting] labels: text values under label names uptimectl leaves free.
std::vector<std::pair<std::string, std::string>> labels_of(const toml::node &node, Errors &errors) {
    // A node that is no table was reported by this call and gives an empty list; the test below
    // then skips it without a second error.
    std::vector<std::pair<std::string, std::string>> labels = text_table_of(node, "labels", errors);
    if (const toml::table *table = node.as_table())
        std::erase_if(labels, [&](const auto &label) {
            // Runs once for each label that read well: true removes it, and the error is added on
            // the way. Both conditions are needed, a well-formed name and one that is_own_label
            // does not list.
            if (is_label_name(label.first) && !is_own_label(label.first)) return false;
            // The list holds no places, so the value is looked up again by its name to find where
            // the error belongs.
            const toml::node *value = table->get(label.first);
            errors.add(value != nullptr ? value->source() : node.source(),
                       fmt::format("labels: '{}' is not a label name uptimectl leaves free", label.first));
            return true;
        });
    return labels;
}

// One key a table may hold: how its value is read into the table's record.
template <typename Record>
struct Key {
    // Compared exactly with the key in the file, case included. It views a string literal, which
    // lives as long as the program.
    std::string_view name;
    // Tested by presence alone: a required key whose value is bad gets the error of its value and
    // not a "missing key" as well.
    bool required;
    // A plain function pointer, so the lambdas in the rows cannot capture. It reports what is
    // wrong and stores only good values. The size of each key array must match its rows: a spare
    // element would have an empty name and a null pointer here, which read_keys would call for an
    // empty key.
    void (*read)(const toml::node &value, Record &into, Errors &errors);
};

// The keys of a [[monitor]] table.
const std::array<Key<FileMonitor>, 13> MONITOR_KEYS{{
    {"depends_on", false,
     [](const toml::node &v, FileMonitor &m, Errors &e) { m.depends_on = dependencies_of(v, e); }},
    {"group", false,
     [](const toml::node &v, FileMonitor &m, Errors &e) {
         if (auto group = text_of(v, "group", MAX_NAME_BYTES, e)) m.group = std::move(*group);
     }},
    {"flap_threshold", false,
     [](const toml::node &v, FileMonitor &r, Errors &e) {
         r.alert.flap_threshold = flap_threshold_of(v, e);
     }},
    {"flap_window", false,
     [](const toml::node &v, FileMonitor &r, Errors &e) {
         r.alert.flap_window_sec = period_of(v, "flap_window", e);
     }},
    {"failures_before_alert", false,
     [](const toml::node &v, FileMonitor &r, Errors &e) {
         r.alert.failures_before_alert = count_of(v, "failures_before_alert", e);
     }},
    {"successes_before_resolve", false,
     [](const toml::node &v, FileMonitor &r, Errors &e) {
         r.alert.successes_before_resolve = count_of(v, "successes_before_resolve", e);
     }},
    {"remind_every", false,
     [](const toml::node &v, FileMonitor &r, Errors &e) {
         r.alert.remind_every_sec = period_of(v, "remind_every", e);
     }},
    {"send_resolved", false,
     [](const toml::node &v, FileMonitor &r, Errors &e) {
         r.alert.send_resolved = bool_of(v, "send_resolved", e);
     }},
    {"id", false,
     [](const toml::node &v, FileMonitor &m, Errors &e) {
         // The id is optional and stays unset if it fails, so check_unique does not compare it.
         if (auto id = text_of(v, "id", 36, e)) m.id = std::move(*id);
     }},
    {"name", true,
     [](const toml::node &v, FileMonitor &m, Errors &e) {
         if (auto name = text_of(v, "name", MAX_NAME_BYTES, e)) m.name = std::move(*name);
     }},
    {"type", true,
     [](const toml::node &v, FileMonitor &m, Errors &e) {
         // An unknown name leaves m.type at its default, which looks like a real type. Code that
         // depends on the type therefore looks at the table's value again, as check_target does.
         const std::optional<std::string> name = string_of(v, "type", e);
         if (!name) return;
         if (const auto code = monitor_type_code(*name))
             m.type = *code;
         else
             e.add(v.source(),
                   fmt::format("unknown monitor type '{}': use HTTP, TCP_PORT, DNS or PING", *name));
     }},
    {"target", true,
     [](const toml::node &v, FileMonitor &m, Errors &e) {
         if (auto target = text_of(v, "target", MAX_TARGET_BYTES, e)) m.target = std::move(*target);
     }},
    {"interval", false,
     [](const toml::node &v, FileMonitor &m, Errors &e) {
         const std::optional<std::string> text = string_of(v, "interval", e);
         if (!text) return;
         // The tests run from the most basic to the narrowest, so one bad interval gives one
         // error. They work in milliseconds and only the stored value is in seconds: "5m" parses
         // to 300000 and is stored as 300. The upper limit is that of a signed 32-bit number of
         // seconds.
         const std::optional<int64_t> ms = parse_duration_ms(*text);
         if (!ms) {
             e.add(v.source(),
                   fmt::format("'interval' = \"{}\" is not a duration such as 500ms, 30s, 5m or 1h", *text));
         } else if (*ms < MIN_INTERVAL_SEC * 1000) {
             e.add(v.source(), fmt::format("'interval' = \"{}\" is below the shortest interval, {}s", *text,
                                           MIN_INTERVAL_SEC));
         } else if (*ms % 1000 != 0) {
             e.add(v.source(), fmt::format("'interval' = \"{}\" is not a whole number of seconds", *text));
         } else if (*ms / 1000 > INT32_MAX) {
             e.add(v.source(), fmt::format("'interval' = \"{}\" is too long", *text));
         } else {
             m.interval_sec = *ms / 1000;
         }
     }},
}};

// The keys of [alerting]; "webhook" is its array of webhook tables.
const std::array<Key<FileAlerting>, 10> ALERTING_KEYS{{
    {"flap_threshold", false,
     [](const toml::node &v, FileAlerting &r, Errors &e) {
         r.policy.flap_threshold = flap_threshold_of(v, e);
     }},
    {"flap_window", false,
     [](const toml::node &v, FileAlerting &r, Errors &e) {
         r.policy.flap_window_sec = period_of(v, "flap_window", e);
     }},
    {"group_wait", false,
     [](const toml::node &v, FileAlerting &a, Errors &e) { a.group_wait_sec = group_wait_of(v, e); }},
    {"failures_before_alert", false,
     [](const toml::node &v, FileAlerting &r, Errors &e) {
         r.policy.failures_before_alert = count_of(v, "failures_before_alert", e);
     }},
    {"successes_before_resolve", false,
     [](const toml::node &v, FileAlerting &r, Errors &e) {
         r.policy.successes_before_resolve = count_of(v, "successes_before_resolve", e);
     }},
    {"remind_every", false,
     [](const toml::node &v, FileAlerting &r, Errors &e) {
         r.policy.remind_every_sec = period_of(v, "remind_every", e);
     }},
    {"send_resolved", false,
     [](const toml::node &v, FileAlerting &r, Errors &e) {
         r.policy.send_resolved = bool_of(v, "send_resolved", e);
     }},
    {"alertmanager", false,
     [](const toml::node &v, FileAlerting &a, Errors &e) {
         const toml::array *list = v.as_array();
         if (list == nullptr) {
             e.add(v.source(), "'alertmanager' must be a list of URLs, e.g. [\"http://127.0.0.1:9093\"]");
             return;
         }
         // Each URL is judged alone: a bad one is reported at its own place and the others are
         // kept.
         for (const toml::node &item : *list)
             if (auto url = receiver_url_of(item, "alertmanager", e))
                 a.alertmanager.push_back(std::move(*url));
     }},
    {"alertmanager_repost", false,
     [](const toml::node &v, FileAlerting &a, Errors &e) {
         a.alertmanager_repost_sec = period_of(v, "alertmanager_repost", e);
     }},
    {"labels", false, [](const toml::node &v, FileAlerting &a, Errors &e) { a.labels = labels_of(v, e); }},
}};

// The keys of one [[alerting.webhook]].
const std::array<Key<FileWebhook>, 3> WEBHOOK_KEYS{{
    {"url", true,
     [](const toml::node &v, FileWebhook &w, Errors &e) {
         if (auto url = receiver_url_of(v, "url", e)) w.url = std::move(*url);
     }},
    {"format", false,
     [](const toml::node &v, FileWebhook &w, Errors &e) {
         const std::optional<std::string> format = string_of(v, "format", e);
         if (!format) return;
         // An exact match, so "JSON" is refused. On an error the format keeps its default.
         if (*format == "json" || *format == "slack")
             w.format = *format;
         else
             e.add(v.source(), fmt::format("'format' = \"{}\" is neither \"json\" nor \"slack\"", *format));
     }},
    {"headers", false, [](const toml::node &v, FileWebhook &w, Errors &e) { w.headers = headers_of(v, e); }},
}};

// A time of a window: a TOML offset date-time, or the same as a string.
std::optional<int64_t> instant_of(const toml::node &node, std::string_view key, Errors &errors) {
    // Both ways of writing a time end in parse_iso8601, so they accept the same range and lose the
    // fraction alike. A TOML date-time is printed back to text for that.
    if (const auto *value = node.as_date_time()) {
        const toml::date_time &t = value->get();
        // TOML allows a date-time without an offset. It names no single instant, so it gets a
        // message of its own instead of the general one below.
        if (!t.offset) {
            errors.add(node.source(), fmt::format("'{}' needs its offset, such as Z or +01:00", key));
            return std::nullopt;
        }
        std::ostringstream text;
        text << t;
        if (const std::optional<int64_t> at = parse_iso8601(text.str())) return at;
    } else if (const auto *text = node.as_string()) {
        if (const std::optional<int64_t> at = parse_iso8601(text->get())) return at;
    }
    // Reached by a text that does not parse and by any other type, a TOML date without a time
    // among them.
    errors.add(node.source(), fmt::format("'{}' is not an ISO 8601 time with its offset, such as "
                                          "2026-12-25T02:00:00+01:00",
                                          key));
    return std::nullopt;
}

// The keys of one [[maintenance]].
const std::array<Key<FileMaintenance>, 5> MAINTENANCE_KEYS{{
    {"monitors", true,
     [](const toml::node &v, FileMaintenance &w, Errors &e) {
         // Only the bare string "all" covers every monitor. ["all"] is a list and means a monitor
         // of that name. Any other string fails the array test below.
         if (const auto *text = v.as_string(); text != nullptr && text->get() == "all") {
             w.all = true;
             return;
         }
         if (v.as_array() == nullptr) {
             e.add(v.source(), "'monitors' must be a list of monitor names, or \"all\"");
             return;
         }
         w.monitors = dependencies_of(v, e, "monitors");
     }},
    {"start", false,
     [](const toml::node &v, FileMaintenance &w, Errors &e) { w.start = instant_of(v, "start", e); }},
    {"end", false,
     [](const toml::node &v, FileMaintenance &w, Errors &e) { w.end = instant_of(v, "end", e); }},
    {"every", false,
     [](const toml::node &v, FileMaintenance &w, Errors &e) {
         const std::optional<std::string> text = string_of(v, "every", e);
         if (!text) return;
         // Read into a local first, so `every` is set only when the whole text was understood. The
         // reason that comes back is worded to follow the quoted text.
         RecurringSpan span;
         if (const std::optional<std::string> why = parse_every(*text, span))
             e.add(v.source(), fmt::format("'every' = \"{}\" {}", *text, *why));
         else
             w.every = std::move(span);
     }},
    {"reason", false,
     [](const toml::node &v, FileMaintenance &w, Errors &e) {
         if (auto text = string_of(v, "reason", e)) w.reason = std::move(*text);
     }},
}};

// One check option of a [[monitor]], read by its row of option_keys().
std::optional<OptionValue> option_of(const OptionKey &key, const toml::node &node, Errors &errors) {
    // Filled in by the case for the key's kind and returned only when the value read without an
    // error; read_options then stores it.
    OptionValue out;
    switch (key.kind) {
        case OptionKind::duration:
        case OptionKind::text: {
            const std::optional<std::string> text = string_of(node, key.name, errors);
            if (!text) return std::nullopt;
            if (const std::string why = read_option_text(key, *text, out); !why.empty()) {
                // A reason that begins with a quote shows the value first, so "= " is put before
                // it and the message reads 'key' = "value" and so on. Other reasons follow the key
                // directly.
                errors.add(node.source(), fmt::format("'{}' {}{}", key.name, why[0] == '"' ? "= " : "", why));
                return std::nullopt;
            }
            return out;
        }
        case OptionKind::flag: {
            const std::optional<bool> flag = bool_of(node, key.name, errors);
            if (!flag) return std::nullopt;
            out.flag = *flag;
            return out;
        }
        case OptionKind::count: {
            // Anything but a whole number reads as no number at all.
            const auto *value = node.as_integer();
            // The integer goes through its decimal text, so that the limits of an option are held
            // in one place, read_option_text, for counts as well as durations and texts.
            if (const std::string why = read_option_text(
                    key, value != nullptr ? std::to_string(value->get()) : std::string(), out);
                !why.empty()) {
                errors.add(node.source(), fmt::format("'{}' {}", key.name, why));
                return std::nullopt;
            }
            return out;
        }
        case OptionKind::status_list:
        case OptionKind::text_list: {
            const toml::array *list = node.as_array();
            if (list == nullptr || list->empty()) {
                errors.add(
                    node.source(),
                    key.kind == OptionKind::status_list
                        ? fmt::format(
                              "'{}' must be a list of status codes and ranges, e.g. [\"200-299\", 401]",
                              key.name)
                        : fmt::format("'{}' must be a list of texts, e.g. [\"192.0.2.1\"]", key.name));
                return std::nullopt;
            }
            // Turns false at the first bad item while the loop runs on, so that each bad item is
            // reported; the list is then dropped as a whole, not stored in part.
            bool whole = true;
            for (const toml::node &item : *list) {
                if (key.kind == OptionKind::text_list) {
                    std::optional<std::string> text = string_of(item, key.name, errors);
                    if (text && text->empty())
                        errors.add(item.source(), fmt::format("'{}' holds an empty text", key.name));
                    if (text && !text->empty())
                        out.items.push_back(std::move(*text));
                    else
                        whole = false;
                    continue;
                }
                std::optional<std::string> status;
                std::string shown;
                // 401 and "401" go through the same normal_status_item, and what is stored is its
                // result, not the text of the file. `shown` keeps what was written, with quotes
                // for a string, for the error message.
                if (const auto *code = item.as_integer()) {
                    shown = std::to_string(code->get());
                    status = normal_status_item(shown);
                } else if (const auto *text = item.as_string()) {
                    shown = fmt::format("\"{}\"", text->get());
                    status = normal_status_item(text->get());
                } else {
                    // Neither a number nor a string, so there is no short text to show; `status`
                    // stays empty and the error below is given.
                    shown = "this item";
                }
                if (status) {
                    out.items.push_back(std::move(*status));
                    continue;
                }
                errors.add(
                    item.source(),
                    fmt::format("'{}': {} is not a status code from 100 to 599 or a range of them such "
                                "as \"200-299\"",
                                key.name, shown));
                whole = false;
            }
            if (!whole) return std::nullopt;
            return out;
        }
        case OptionKind::headers: {
            const toml::table *table = node.as_table();
            if (table == nullptr) {
                errors.add(node.source(),
                           "'headers' must be a table of strings, e.g. { Authorization = \"Bearer ...\" }");
                return std::nullopt;
            }
            bool whole = true;
            for (const auto &[name, value] : *table) {
                // A value that is no string does not end the round: the name is still checked with
                // an empty value, so one entry can yield an error for each.
                std::optional<std::string> text =
                    string_of(value, fmt::format("headers.{}", name.str()), errors);
                std::string why = header_problem(name.str(), text.value_or(""));
                // Also held against the headers accepted so far, which is why good ones are added
                // to out.headers as the loop goes and not at the end.
                if (why.empty()) why = option_header_problem(out.headers, name.str(), text.value_or(""));
                if (!why.empty()) errors.add(name.source(), why);
                if (!text || !why.empty()) {
                    whole = false;
                    continue;
                }
                // The place kept is that of the value, while the errors above point at the name.
                OptionHeader h{std::string(name.str()), std::move(text),
                               static_cast<int64_t>(value.source().begin.line),
                               static_cast<int64_t>(value.source().begin.column)};
                // The placeholder stands for "keep the stored value", so it is turned into no
                // value at all and is not passed on as if it were the header's text. This is the
                // counterpart of what option_lines writes on export.
                if (h.value == SECRET_PLACEHOLDER) h.value.reset();
                out.headers.push_back(std::move(h));
            }
            if (!whole) return std::nullopt;
            return out;
        }
    }
    // Each kind returns in its own case above; this is for a value outside the enumeration.
    return std::nullopt;
}

// The names of the check options, which a [[monitor]] reads apart from its
// other keys: whether they fit depends on its type.
const std::vector<std::string_view> &option_names() {
    // Built on the first call and shared afterwards. The elements are views of the names in the
    // rows of option_keys(), not copies.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (const OptionKey &k : option_keys()) out.push_back(k.name);
        return out;
    }();
    return names;
}

// The check options of one [[monitor]]; `typed`: its type read well, so
// that each key can be held against it.
void read_options(const toml::table &table, FileMonitor &m, bool typed, Errors &errors) {
    // Goes through the keys of the file, not the rows of options, and skips a key that is no
    // option: read_keys reports those it does not know. Together the two cover the whole table.
    for (const auto &[name, value] : table) {
        const OptionKey *key = find_option_key(name.str());
        if (key == nullptr) continue;
        // Held against the type only when that was read. With an unknown type, m.type is just the
        // default, and an error about a misfit would only follow from the first one.
        if (typed && !option_fits(key->types, m.type)) {
            errors.add(name.source(), fmt::format("option '{}' is for {}, not {}", key->name,
                                                  option_types_text(key->types), monitor_type_name(m.type)));
            continue;
        }
        if (std::optional<OptionValue> v = option_of(*key, value, errors)) {
            m.options.values.emplace(std::string(key->name), std::move(*v));
            // The place of the key is kept beside the value, under the same name, so that an entry
            // in `places` exists exactly for the options stored here.
            m.options.places.emplace(std::string(key->name),
                                     OptionPlace{static_cast<int64_t>(name.source().begin.line),
                                                 static_cast<int64_t>(name.source().begin.column)});
        }
    }
}

// The keys at the top of the file. "monitor" is the array of monitor tables,
// read on its own below.
const std::array<Key<MonitorFile>, 1> TOP_KEYS{{
    {"engine_webhook_url", false,
     [](const toml::node &v, MonitorFile &f, Errors &e) {
         if (auto url = text_of(v, "engine_webhook_url", 1023, e)) f.engine_webhook_url = std::move(*url);
     }},
}};

// Reads the keys of `table` into `into` through `keys`; unknown keys and
// missing required ones are errors.
template <typename Record, std::size_t N>
void read_keys(const toml::table &table, const std::array<Key<Record>, N> &keys, Record &into, Errors &errors,
               std::string_view where, const std::vector<std::string_view> &handled_elsewhere = {}) {
    // First each key present is skipped, refused or read, then the rows are searched for required
    // keys that are absent. The caller passes in the names it reads itself; without them "monitor"
    // at the top, or a check option in a [[monitor]], would be an unknown key.
    for (const auto &entry : table) {
        // Named rather than bound, so that the lambda below may capture it.
        const toml::key &key = entry.first;
        const toml::node &value = entry.second;
        if (std::find(handled_elsewhere.begin(), handled_elsewhere.end(), key.str()) !=
            handled_elsewhere.end())
            continue;
        const auto known =
            std::find_if(keys.begin(), keys.end(), [&](const Key<Record> &k) { return k.name == key.str(); });
        // Reported at the key and not at its value, since the name is what is wrong. The rest of
        // the table is still read.
        if (known == keys.end()) {
            errors.add(key.source(), fmt::format("unknown key '{}' {}", key.str(), where));
            continue;
        }
        known->read(value, into, errors);
    }
    // A missing key has no place of its own, so the error points at the table. The check looks at
    // the table and not at the record, where a default could pass for a value.
    for (const Key<Record> &k : keys)
        if (k.required && !table.contains(k.name))
            errors.add(table.source(), fmt::format("missing key '{}' {}", k.name, where));
}

// The target against its type's rule, once both read without an error.
void check_target(const toml::table &table, const FileMonitor &m, Errors &errors) {
    // Needs both keys read well, and asks the table for that: an empty m.target shows that the
    // target failed or is absent, but m.type shows nothing, so its text is converted once more.
    // When either failed, its own error is enough and this adds none.
    const toml::node *type = table.get("type");
    const toml::node *target = table.get("target");
    if (type == nullptr || target == nullptr || m.target.empty()) return;
    if (type->as_string() == nullptr || !monitor_type_code(type->as_string()->get())) return;
    if (auto problem = target_problem(m.type, m.target))
        errors.add(target->source(), fmt::format("'target' = \"{}\": {}", m.target, *problem));
}

void check_unique(const std::vector<FileMonitor> &monitors, Errors &errors) {
    // The maps point into `monitors`, which must not grow while they are in use.
    std::map<std::string, const FileMonitor *> names;
    std::map<std::string, const FileMonitor *> ids;
    for (const FileMonitor &m : monitors) {
        // The error is placed at the first column of the monitor's header line, as the record
        // keeps no column.
        toml::source_region at;
        at.begin = {static_cast<toml::source_index>(m.line), 1};
        if (!m.name.empty()) {
            const auto [seen, fresh] = names.emplace(m.name, &m);
            if (!fresh)
                errors.add(at, fmt::format("name '{}' is used already by the monitor on line {}", m.name,
                                           seen->second->line));
        }
        if (m.id) {
            const auto [seen, fresh] = ids.emplace(*m.id, &m);
            if (!fresh)
                errors.add(at, fmt::format("id '{}' is used already by the monitor on line {}", *m.id,
                                           seen->second->line));
        }
    }
}

// Every depends_on name must be a monitor of the file, and following them
// must never lead back to where it began.
void check_dependencies(const std::vector<FileMonitor> &monitors, Errors &errors) {
    // Monitors by name, to follow depends_on from one to the next. Those without a name are left
    // out, as nothing can refer to them.
    std::map<std::string, const FileMonitor *> by_name;
    for (const FileMonitor &m : monitors)
        if (!m.name.empty()) by_name.emplace(m.name, &m);
    auto at = [](const FileDependency &d) {
        toml::source_region where;
        where.begin = {static_cast<toml::source_index>(d.line), static_cast<toml::source_index>(d.column)};
        return where;
    };
    for (const FileMonitor &m : monitors)
        for (const FileDependency &d : m.depends_on)
            if (by_name.count(d.name) == 0)
                errors.add(at(d), fmt::format("depends_on: no monitor is named '{}'", d.name));
    // Depth first; a name on the current path met again closes a cycle,
    // which is told once, at the entry that closes it.
    enum class Mark { none, on_path, done };
    // A name not met yet gets Mark::none from operator[], because that is the enumeration's zero
    // value; it has to stay the first enumerator.
    std::map<std::string, Mark> mark;
    std::vector<std::string> path;
    // A std::function, because a lambda cannot call itself by name otherwise. The recursion goes
    // as deep as the longest chain of dependencies.
    std::function<void(const FileMonitor &)> visit = [&](const FileMonitor &m) {
        mark[m.name] = Mark::on_path;
        path.push_back(m.name);
        for (const FileDependency &d : m.depends_on) {
            const auto parent = by_name.find(d.name);
            if (parent == by_name.end()) continue;
            // Only a name still on the path closes a cycle; one marked done is merely shared. If a
            // depends on b and c, and both on d, then d is visited once and nothing is reported.
            if (mark[d.name] == Mark::on_path) {
                // The path may begin before the cycle, so the chain starts at the repeated name.
                // With path x, a, b and an entry in b that names a, the message reads 'a' -> 'b'
                // -> 'a'. A monitor that depends on itself gives 'a' -> 'a'.
                const auto from = std::find(path.begin(), path.end(), d.name);
                std::string chain;
                for (auto it = from; it != path.end(); ++it) chain += fmt::format("'{}' -> ", *it);
                errors.add(at(d), fmt::format("depends_on: {}'{}' is a cycle", chain, d.name));
            } else if (mark[d.name] == Mark::none) {
                visit(*parent->second);
            }
        }
        // Undone in the reverse order of entry, so that `path` holds just the monitors between the
        // start and the current one.
        path.pop_back();
        mark[m.name] = Mark::done;
    };
    for (const FileMonitor &m : monitors)
        if (!m.name.empty() && mark[m.name] == Mark::none) visit(m);
}

// A window's monitors must be monitors of the file.
void check_window_names(const MonitorFile &file, Errors &errors) {
    // Reports each unknown name at its own item. A window for all monitors has an empty list and
    // passes without a lookup.
    for (const FileMaintenance &w : file.maintenance)
        for (const FileDependency &name : w.monitors)
            if (std::none_of(file.monitors.begin(), file.monitors.end(),
                             [&](const FileMonitor &m) { return m.name == name.name; })) {
                toml::source_region where;
                where.begin = {static_cast<toml::source_index>(name.line),
                               static_cast<toml::source_index>(name.column)};
                errors.add(where, fmt::format("maintenance: no monitor is named '{}'", name.name));
            }
}

}  // namespace

std::optional<int32_t> monitor_type_code(std::string_view name) {
    // Upper-cased before the lookup, so "http" and "Http" are accepted in the file.
    std::string upper(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    // Each code must equal the index of the same name in monitor_type_name: export writes the one
    // and this reads the other back.
    static const std::map<std::string, int32_t, std::less<>> codes{
        {"HTTP", 0}, {"TCP_PORT", 1}, {"DNS", 2}, {"PING", 3}};
    const auto it = codes.find(upper);
    return it == codes.end() ? std::nullopt : std::optional<int32_t>(it->second);
}

std::string monitor_type_name(int64_t code) {
    static constexpr std::array<const char *, 4> names{"HTTP", "TCP_PORT", "DNS", "PING"};
    // An unknown code is written as its number, so 7 gives "7". monitor_type_code does not know
    // that text, which is how export_monitor_file comes to refuse such a monitor.
    return code >= 0 && code < 4 ? names[static_cast<std::size_t>(code)] : std::to_string(code);
}

MonitorFile parse_monitor_file(std::string_view text, std::vector<FileError> &out, std::size_t max_monitors) {
    Errors errors(out);
    MonitorFile file;
    toml::table root;
    try {
        // A syntax error ends the reading at once: toml++ throws at the first one, there is no
        // tree to check, and the caller gets an empty file with one error added.
        root = toml::parse(text);
    } catch (const toml::parse_error &e) {
        errors.add(e.source(), std::string(e.description()));
        return file;
    }
    // The three names listed are the sections read below, each with rows of its own.
    read_keys(root, TOP_KEYS, file, errors, "at the top of the file", {"monitor", "alerting", "maintenance"});
    if (const toml::node *windows = root.get("maintenance")) {
        const toml::array *list = windows->as_array();
        if (list == nullptr || !list->is_array_of_tables()) {
            errors.add(windows->source(),
                       "'maintenance' must be an array of tables, written [[maintenance]]");
        } else {
            for (const toml::node &node : *list) {
                const toml::table &table = *node.as_table();
                FileMaintenance w;
                w.line = static_cast<int64_t>(table.source().begin.line);
                read_keys(table, MAINTENANCE_KEYS, w, errors, "in [[maintenance]]");
                // `span` is true if either of the two is there. The comparison with `every` then
                // catches both wrong cases in one test: true and true is a window with both forms,
                // false and false one with neither. Only after that is a lone start or end looked
                // for, and the order of the two times comes last, when both have been read.
                const bool span = table.contains("start") || table.contains("end");
                if (span == table.contains("every"))
                    errors.add(table.source(), "a [[maintenance]] needs either start and end, or every");
                else if (span && !(table.contains("start") && table.contains("end")))
                    errors.add(table.source(),
                               "a [[maintenance]] with start needs end too, and the other way round");
                else if (w.start && w.end && *w.end <= *w.start)
                    errors.add(table.get("end")->source(), "'end' is not later than 'start'");
                // Added even when it had errors, so that the names of its monitors are still
                // checked at the end.
                file.maintenance.push_back(std::move(w));
            }
        }
    }
    if (const toml::node *alerting = root.get("alerting")) {
        if (const toml::table *table = alerting->as_table()) {
            // "webhook" is passed as handled elsewhere because it is an array of tables and is
            // read row by row below, into file.alerting.webhooks.
            read_keys(*table, ALERTING_KEYS, file.alerting, errors, "in [alerting]", {"webhook"});
            if (const toml::node *hooks = table->get("webhook")) {
                const toml::array *list = hooks->as_array();
                if (list == nullptr || !list->is_array_of_tables()) {
                    errors.add(hooks->source(),
                               "'webhook' must be an array of tables, written [[alerting.webhook]]");
                } else {
                    for (const toml::node &node : *list) {
                        FileWebhook w;
                        read_keys(*node.as_table(), WEBHOOK_KEYS, w, errors, "in [[alerting.webhook]]");
                        file.alerting.webhooks.push_back(std::move(w));
                    }
                }
            }
        } else {
            errors.add(alerting->source(), "'alerting' must be a table, written [alerting]");
        }
    }
    if (const toml::node *list = root.get("monitor")) {
        const toml::array *monitors = list->as_array();
        if (monitors == nullptr || !monitors->is_array_of_tables()) {
            errors.add(list->source(), "'monitor' must be an array of tables, written [[monitor]]");
            // Leaves before the checks across monitors: with no monitors read, each name in a
            // [[maintenance]] would be reported as unknown.
            return file;
        }
        for (const toml::node &node : *monitors) {
            const toml::table &table = *node.as_table();
            FileMonitor m;
            m.line = static_cast<int64_t>(table.source().begin.line);
            // The options are left out here and read next, once m.type is known: tables are walked
            // key by key, and an option may come before the type.
            read_keys(table, MONITOR_KEYS, m, errors, "in [[monitor]]", option_names());
            const toml::node *type = table.get("type");
            read_options(table, m,
                         type != nullptr && type->as_string() != nullptr &&
                             monitor_type_code(type->as_string()->get()),
                         errors);
            check_target(table, m, errors);
            // Added even when it had errors. Otherwise a mistake in one monitor would make each
            // depends_on that names it look wrong too.
            file.monitors.push_back(std::move(m));
        }
        // The error points at the first monitor past the limit: with at most 2 and 3 in the file,
        // that is index 2, the third. The monitors past the limit are kept and take part in the
        // checks below.
        if (file.monitors.size() > max_monitors)
            errors.add(
                file.monitors[max_monitors].line > 0 ? monitors->get(max_monitors)->source() : list->source(),
                fmt::format("{} monitors; the engine keeps at most {}", file.monitors.size(), max_monitors));
    }
    // These need the whole list, so they run after the loop: a monitor may depend on one further
    // down, and [[maintenance]] is read before the monitors.
    check_unique(file.monitors, errors);
    check_dependencies(file.monitors, errors);
    check_window_names(file, errors);
    // The sections are read in a fixed order and not in that of the file, so the errors are put in
    // line order here. A stable sort keeps those of one line as they were found.
    std::stable_sort(out.begin(), out.end(),
                     [](const FileError &a, const FileError &b) { return a.line < b.line; });
    return file;
}

// The form for callers that want a file or an exception: the other overload gathers the errors,
// and Failure is thrown if there is even one, so what is returned has passed the checks.
MonitorFile parse_monitor_file(std::string_view text, const std::string &source, std::size_t max_monitors) {
    std::vector<FileError> errors;
    MonitorFile file = parse_monitor_file(text, errors, max_monitors);
    file.source = source;
    refuse_file_errors(std::move(errors), source);
    return file;
}

// Returns quietly when there is nothing to refuse. It sorts again because the errors need not come
// in order: parse_monitor_file has paths that return before its own sort. The vector is taken by
// value so that the caller's copy is not reordered.
void refuse_file_errors(std::vector<FileError> errors, const std::string &source) {
    if (errors.empty()) return;
    std::stable_sort(errors.begin(), errors.end(),
                     [](const FileError &a, const FileError &b) { return a.line < b.line; });
    throw Failure(file_errors_text(source, errors));
}

// One headline, then a line for each error in the form source:line:column: message, in the order
// given; sorting is left to the caller.
std::string file_errors_text(const std::string &source, const std::vector<FileError> &errors) {
    std::string message = fmt::format("{} is not a valid monitors file:", source);
    for (const FileError &e : errors)
        message += fmt::format("\n  {}:{}:{}: {}", source, e.line, e.column, e.message);
    return message;
}

bool is_label_name(std::string_view key) {
    // The empty test comes first, as key[0] is read below. Two leading underscores are refused, a
    // single one is fine: "_team" passes, "__team" and "2team" do not.
    if (key.empty() || key.substr(0, 2) == "__") return false;
    if (!(std::isalpha(static_cast<unsigned char>(key[0])) || key[0] == '_')) return false;
    // Each byte is taken as unsigned, because isalnum is undefined for a negative char.
    return std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

bool is_own_label(std::string_view key) {
    // Compared exactly, so "Name" is not taken by this list while "name" is.
    for (std::string_view own : {"alertname", "monitor", "name", "id", "type"})
        if (key == own) return true;
    return false;
}

// Returns the reason, or an empty string when name and value are fit. The name is judged first, so
// callers can pass an empty value to test the name alone.
std::string header_problem(std::string_view name, std::string_view value) {
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (!token) return "a header name must be a token: letters, digits and !#$%&'*+-.^_`|~";
    // A CR or LF would end the header line early and let the rest of the value pass for another
    // header. Tab is the one control character let through; bytes from 0x80 up are not refused
    // here.
    if (std::any_of(value.begin(), value.end(),
                    [](unsigned char c) { return (c < ' ' && c != '\t') || c == 0x7F; }))
        return fmt::format("the value of header '{}' holds a control character (such as CR, LF or NUL)",
                           name);
    return {};
}

std::string read_text_file(const std::string &path) {
    // O_NONBLOCK: a FIFO or a device in the file's place must not hang the
    // open, at the start or at a reload; it is refused below.
    ue::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) throw Failure(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        throw Failure(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
    // Asked of the open descriptor and not of the path, so the answer holds for the very file that
    // is read below, even if the path is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) throw Failure(fmt::format("cannot read '{}': not a regular file", path));
    // Builds the Failure for both places that find the file too large. The shift by 20 turns the
    // limit in bytes into MiB.
    const auto too_large = [&] {
        return Failure(fmt::format("'{}' is larger than {} MiB", path, MAX_MONITOR_FILE_BYTES >> 20));
    };
    // Refuses a large file before any of it is read; a file of exactly the limit passes.
    if (static_cast<uintmax_t>(info.st_size) > MAX_MONITOR_FILE_BYTES) throw too_large();
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ue::robust_read(fd.get(), buffer, sizeof buffer);
        if (got < 0) throw Failure(fmt::format("cannot read '{}': {}", path, std::strerror(errno)));
        // A read of nothing is the end of the file and the only way out without an exception. An
        // empty file gives an empty text.
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (text.size() > MAX_MONITOR_FILE_BYTES) throw too_large();
    }
}

}  // namespace uptimectl
