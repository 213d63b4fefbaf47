// The apply plan: which monitors of the table a monitors file keeps,
// changes, deletes and adds, matched by id first and then by name.
#include "monitors_file/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors_file/monitor_file.h"

namespace uptimectl {
namespace {

const std::string WEB_ID = "3f0c9a52-6a1e-4d6b-9c39-2a8f1f0e4b7d";
const std::string API_ID = "b71d04e9-8c2f-4e57-a4b0-61c3d9f2e8aa";

MonitorInfo stored(const std::string &id, const std::string &name, int64_t interval = 60) {
    MonitorInfo m;
    m.id = id;
    m.name = name;
    m.type = 2;  // DNS
    m.type_name = "DNS";
    m.target = "localhost";
    m.interval_sec = interval;
    return m;
}

// "KIND NAME" for each step, in the plan's order.
std::vector<std::string> steps_of(const std::string &toml, const std::vector<MonitorInfo> &table) {
    const MonitorFile file = parse_monitor_file(toml, "monitors.toml");
    const Plan plan = make_plan(file, table, std::nullopt,
                                [](const std::string &) { return std::vector<HeartbeatInfo>{}; });
    std::vector<std::string> out;
    for (const PlanStep &step : plan.steps) {
        static const char *const KINDS[] = {"add", "remove", "change", "keep"};
        const std::string name = step.wanted ? step.wanted->name : step.current->name;
        std::string line = std::string(KINDS[static_cast<int>(step.kind)]) + " " + name;
        if (step.current) line += " (" + step.current->id.substr(0, 4) + ")";
        if (!step.changes.empty()) line += ": " + step.changes;
        out.push_back(line);
    }
    return out;
}

std::string monitor(const std::string &name, const std::string &extra = "") {
    return "[[monitor]]\nname = \"" + name + "\"\ntype = \"DNS\"\ntarget = \"localhost\"\n" + extra;
}

TEST(ApplyPlan, MatchesByIdBeforeName) {
    const std::vector<MonitorInfo> table = {stored(WEB_ID, "web"), stored(API_ID, "api")};
    struct Case {
        const char *what;
        std::string toml;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"the same table keeps everything",
         monitor("web") + monitor("api"),
         {"keep web (3f0c)", "keep api (b71d)"}},
        {"an interval edit changes in place",
         monitor("web", "interval = \"30s\"\n") + monitor("api"),
         {"change web (3f0c): interval 1m -> 30s", "keep api (b71d)"}},
        // One monitor named by its id under a new name, and a new one
        // under its old name: the id wins, the old name is a new monitor.
        {"a rename by id and the old name reused",
         monitor("site", "id = \"" + WEB_ID + "\"\n") + monitor("web") + monitor("api"),
         {"change site (3f0c): name 'web' -> 'site'", "add web", "keep api (b71d)"}},
        {"a monitor left out is deleted", monitor("api"), {"remove web (3f0c)", "keep api (b71d)"}},
        {"an id no monitor has falls back to the name",
         monitor("web", "id = \"00000000-0000-4000-8000-000000000000\"\n") + monitor("api"),
         {"keep web (3f0c)", "keep api (b71d)"}},
    };
    for (const Case &c : cases) EXPECT_EQ(steps_of(c.toml, table), c.steps) << c.what;
}

}  // namespace
}  // namespace uptimectl
