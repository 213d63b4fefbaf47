// Writing the monitors file: toml++ quotes the strings, so any name or
// target reads back byte for byte.
#include "config/export_file.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <sstream>

#include "config/duration.h"
#include "config/monitor_file.h"

namespace uptimectl {
namespace {

std::string quoted(const std::string &text) {
    std::ostringstream out;
    out << toml::value<std::string>(text);
    return out.str();
}

}  // namespace

std::string export_monitor_file(const std::vector<MonitorInfo> &monitors,
                                const std::optional<std::string> &webhook) {
    std::string out = "# Monitors of this uptimectl directory. Apply changes with: uptimectl apply FILE\n";
    if (webhook) out += fmt::format("engine_webhook_url = {}\n", quoted(*webhook));
    for (const MonitorInfo &m : monitors) {
        out +=
            fmt::format("\n[[monitor]]\nid = {}\nname = {}\ntype = \"{}\"\ntarget = {}\ninterval = \"{}\"\n",
                        quoted(m.id), quoted(m.name), monitor_type_name(m.type), quoted(m.target),
                        format_duration(m.interval_sec));
    }
    return out;
}

}  // namespace uptimectl
