// Dependencies given with add.
#include "cli/added_dependencies.h"

#include <algorithm>

#include "cli/commands.h"
#include "session/stored_table.h"
#include "session/view_parser.h"

namespace uptimectl {

std::vector<std::string> checked_dependencies(const Request &r, RequestContext &c) {
    std::vector<std::string> names;
    const std::string text = r.string_arg("depends_on");
    for (std::size_t start = 0; start < text.size();) {
        // The min turns npos into the text's size, so the last line needs no newline; start then
        // passes the end and the loop stops. The lines "a", "", "b" and "a" give a and b.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string name = text.substr(start, end - start);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
        start = end + 1;
    }
    // Without names nothing more is checked, so a plain add needs no running alerts.
    if (names.empty()) return names;
    bool alerts_run = false;
    if (c.alerts != nullptr) {
        // The lock covers only this look at center and is gone before the table is read, which is
        // why keep_dependencies tests center again.
        const std::lock_guard lock(c.alerts->mutex);
        alerts_run = c.alerts->center != nullptr;
    }
    if (!alerts_run)
        refuse(
            "--depends-on: dependencies are kept by the alerts of a running 'run' or 'serve' with a "
            "receiver; "
            "none runs on this directory (or name them with depends_on in a monitors file)");
    const std::vector<MonitorInfo> table = read_monitors();
    for (const std::string &name : names)
        if (std::none_of(table.begin(), table.end(), [&](const MonitorInfo &m) { return m.name == name; }))
            refuse("--depends-on: no monitor is named '" + name + "'");
    return names;
}

void keep_dependencies(RequestContext &c, const std::string &name, std::vector<std::string> parents) {
    if (parents.empty() || c.alerts == nullptr) return;
    // Held through the call, so that center stays in place between the test and its use.
    const std::lock_guard lock(c.alerts->mutex);
    if (c.alerts->center != nullptr) c.alerts->center->add_dependencies(name, std::move(parents));
}

}  // namespace uptimectl
