// Which monitors list --filter and --down keep: a part of the name or
// target in any case, or a glob that must match one of them whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/monitor_filter.h"

namespace uptimectl {
namespace {

TEST(MonitorFilter, PartsGlobsAndDown) {
    struct Case {
        const char *text;
        bool down_only;
        const char *name;
        const char *target;
        int64_t status;
        bool selected;
    };
    const std::vector<Case> cases{
        {"", false, "api", "http://a/", 2, true},
        {"PI", false, "api", "http://a/", 1, true},
        {"a/", false, "api", "http://a/", 1, true},
        {"apix", false, "api", "http://a/", 1, false},
        {"a*", false, "api", "http://a/", 1, true},
        {"p*", false, "api", "http://a/", 1, false},  // a glob is not a part
        {"*a/", false, "api", "http://a/", 1, true},
        {"a?I", false, "api", "http://a/", 1, true},
        {"[ab]pi", false, "api", "http://a/", 1, true},
        {"[", false, "a[b", "x", 1, false},  // no closing bracket: matches itself only
        {"", true, "api", "http://a/", 0, true},
        {"", true, "api", "http://a/", 1, false},
        {"", true, "api", "http://a/", 2, false},  // no result yet
        {"api", true, "api", "http://a/", 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(monitor_selected({c.text, c.down_only}, c.name, c.target, c.status), c.selected)
            << "'" << c.text << "' " << c.down_only << " " << c.name << " " << c.status;
}

TEST(MonitorFilter, TheViewKeepsOnlyTheSelected) {
    const std::string view =
        R"([{"name":"a","target":"x","status":0,"latency_ms":1.5},{"name":"b","target":"y","status":1}])";
    EXPECT_EQ(filter_monitors_view(view, {}), view);
    EXPECT_EQ(filter_monitors_view(view, {"", true}),
              R"([{"name":"a","target":"x","status":0,"latency_ms":1.5}])");
    EXPECT_EQ(filter_monitors_view(view, {"z", false}), "[]");
    EXPECT_EQ(filter_monitors_view("not json", {"z", false}), "not json");
}

}  // namespace
}  // namespace uptimectl
