// Writing the monitors file: toml++ quotes the strings, so any name or
// target reads back byte for byte. The text is read back as apply reads it
// before it is given out, so that export never writes a file apply refuses.
#include "monitors_file/export_file.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>

#include "failure.h"
#include "monitors_file/duration.h"
#include "monitors_file/maintenance_time.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/monitor_options.h"

namespace uptimectl {
namespace {

// Turns the engine's table, its alerting settings and its maintenance windows into monitors file
// text, and throws Failure when that text would not read back. Shared names are refused first;
// then the text grows in one string, with the top-level key ahead of the first table header, since
// TOML gives a key to the nearest header above it. The finished string goes through
// parse_monitor_file, and its error lines are matched to monitors by the header lines noted while
// writing. Free text is quoted by letting toml++ print it, which picks the quotes and escapes.
std::string quoted(const std::string &text) {
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

// A table that holds a name twice: the file's key would match two
// monitors, so no file stands for the table.
void refuse_shared_names(const std::vector<MonitorInfo> &monitors) {
    // Ordered by name, so the message lists the same table the same way on each run. Empty names
    // are grouped like others: two monitors without a name are refused here, ahead of the file's
    // own checks.
    std::map<std::string, std::vector<std::string>> ids_of;
    for (const MonitorInfo &m : monitors) ids_of[m.name].push_back(m.id);
    std::string shared;
    for (const auto &[name, ids] : ids_of)
        if (ids.size() > 1) shared += fmt::format("\n  name '{}': {}", name, fmt::join(ids, ", "));
    if (!shared.empty())
        throw Failure(
            fmt::format("export: names are the monitors file's key, and the table holds these more "
                        "than once:{}\nDelete all but one of each (add them again under names of their "
                        "own), then export again.",
                        shared));
}

// The check options of one monitor as its table's keys; header values as
// SECRET_PLACEHOLDER unless `with_secrets`.
std::string option_lines(const MonitorOptions &options, bool with_secrets) {
    std::string out;
    // Follows the order of option_keys(), not that of the options held, so the keys come out in a
    // fixed order; an option stored under a name without a row there is not written.
    for (const OptionKey &key : option_keys()) {
        const auto it = options.values.find(std::string(key.name));
        if (it == options.values.end()) continue;
        const OptionValue &v = it->second;
        std::string value;
        switch (key.kind) {
            case OptionKind::duration:
                value = quoted(option_duration_text(v.seconds));
                break;
            case OptionKind::text:
                value = quoted(v.text);
                break;
            case OptionKind::flag:
                value = v.flag ? "true" : "false";
                break;
            case OptionKind::count:
                value = std::to_string(v.count);
                break;
            case OptionKind::status_list:
            case OptionKind::text_list: {
                std::vector<std::string> items;
                // A single status code is written as a bare integer and a range as a string: 401
                // and 200-299 become [401, "200-299"]. option_of reads both forms. Texts are
                // quoted whatever they hold.
                for (const std::string &item : v.items)
                    items.push_back(key.kind == OptionKind::status_list && item.find('-') == std::string::npos
                                        ? item
                                        : quoted(item));
                value = fmt::format("[{}]", fmt::join(items, ", "));
                break;
            }
            case OptionKind::headers: {
                std::vector<std::string> items;
                // The real value is written only when `with_secrets` is set and the header holds
                // one. Otherwise the placeholder stands in, which option_of turns back into a
                // header without a value.
                for (const OptionHeader &h : v.headers)
                    items.push_back(fmt::format(
                        "{} = {}", quoted(h.name),
                        quoted(with_secrets && h.value ? *h.value : std::string(SECRET_PLACEHOLDER))));
                // Doubled braces are fmt's escape for one brace, so the result is an inline table
                // such as { "X-Key" = "abc" } on the option's own line.
                value = items.empty() ? "{}" : fmt::format("{{ {} }}", fmt::join(items, ", "));
                break;
            }
        }
        out += fmt::format("{} = {}\n", key.name, value);
    }
    return out;
}

// The flap keys that `policy` sets, one line each.
std::string flap_lines(const FileAlertPolicy &policy) {
    // Stays empty when neither key is set; export_monitor_file relies on that to decide whether
    // [alerting] is needed at all.
    std::string out;
    if (policy.flap_threshold) out += fmt::format("flap_threshold = {}\n", *policy.flap_threshold);
    if (policy.flap_window_sec)
        out += fmt::format("flap_window = \"{}\"\n", format_duration(*policy.flap_window_sec));
    return out;
}

}  // namespace

std::string export_monitor_file(const std::vector<MonitorInfo> &monitors,
                                const std::optional<std::string> &webhook,
                                const std::map<std::string, std::vector<std::string>> &depends_on,
                                const std::vector<FileMaintenance> &windows, bool with_secrets,
                                const ExportedAlerting &alerting) {
    refuse_shared_names(monitors);
    std::string out = "# Monitors of this uptimectl directory. Apply changes with: uptimectl apply FILE\n";
    // Has to come before the first [[monitor]]: below a header the key would belong to that table
    // and be refused there as unknown.
    if (webhook) out += fmt::format("engine_webhook_url = {}\n", quoted(*webhook));
    std::map<int64_t, const MonitorInfo *> at_line;  // by the line of its [[monitor]] header
    for (const MonitorInfo &m : monitors) {
        // The newlines so far give the finished lines; the next line is the blank one written
        // below and the one after it the header. After the opening line alone, 1 + 2 = 3.
        at_line[static_cast<int64_t>(std::count(out.begin(), out.end(), '\n')) + 2] = &m;
        out +=
            fmt::format("\n[[monitor]]\nid = {}\nname = {}\ntype = \"{}\"\ntarget = {}\ninterval = \"{}\"\n",
                        quoted(m.id), quoted(m.name), monitor_type_name(m.type), quoted(m.target),
                        format_duration(m.interval_sec));
        out += option_lines(options_from_json(m.options_json), with_secrets);
        if (const auto own = alerting.by_name.find(m.name); own != alerting.by_name.end())
            out += flap_lines(own->second);
        const auto parents = depends_on.find(m.name);
        // A monitor without dependencies is finished here, so a key meant for each monitor must be
        // written above this line.
        if (parents == depends_on.end()) continue;
        std::vector<std::string> kept;
        // check_dependencies refuses a name that is no monitor of the file, so such a name must
        // not reach the text. When none is left, the key is dropped altogether.
        for (const std::string &parent : parents->second)
            if (std::any_of(monitors.begin(), monitors.end(),
                            [&](const MonitorInfo &o) { return o.name == parent; }))
                kept.push_back(quoted(parent));
        if (!kept.empty()) out += fmt::format("depends_on = [{}]\n", fmt::join(kept, ", "));
    }
    // The header is written only if a key follows it. From here on the monitors' tables are
    // closed, and nothing may be added to them.
    if (const std::string flap = flap_lines(alerting.policy); !flap.empty() || alerting.group_wait_sec) {
        out += "\n[alerting]\n" + flap;
        if (alerting.group_wait_sec)
            out += fmt::format("group_wait = \"{}\"\n", format_duration(*alerting.group_wait_sec));
    }
    for (const FileMaintenance &w : windows) {
        std::vector<std::string> names;
        for (const FileDependency &name : w.monitors) names.push_back(quoted(name.name));
        out += fmt::format("\n[[maintenance]]\nmonitors = {}\n",
                           w.all ? std::string("\"all\"") : fmt::format("[{}]", fmt::join(names, ", ")));
        // One form or the other, not both: parse_monitor_file refuses a window that has `every`
        // together with `start` or `end`.
        if (w.every)
            out += fmt::format("every = {}\n", quoted(every_text(*w.every)));
        else
            out += fmt::format("start = \"{}\"\nend = \"{}\"\n", iso8601_text(w.start.value_or(0)),
                               iso8601_text(w.end.value_or(0)));
        if (!w.reason.empty()) out += fmt::format("reason = {}\n", quoted(w.reason));
    }
    // Monitors stored before the file's checks, or added through the C
    // interface, may hold what apply refuses: an unusable target, an
    // empty name, a type this version does not know.
    std::vector<FileError> errors;
    parse_monitor_file(out, errors);
    if (errors.empty()) return out;
    std::string refused;
    for (const FileError &e : errors) {
        const auto owner = at_line.upper_bound(e.line);
        if (owner == at_line.begin())
            refused += fmt::format("\n  {}", e.message);
        else
            refused += fmt::format("\n  monitor {} ('{}'): {}", std::prev(owner)->second->id,
                                   std::prev(owner)->second->name, e.message);
    }
    throw Failure(
        fmt::format("export: apply would not take these back:{}\nDelete each such monitor (and add it "
                    "again as it should be), then export again.",
                    refused));
}

}  // namespace uptimectl
