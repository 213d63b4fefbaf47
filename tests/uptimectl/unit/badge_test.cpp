// The uptime badge shows the percentage cut, never rounded, to two places:
// a monitor that was down at all never reads 100.00%.
#include <gtest/gtest.h>

#include <string>

#include "serve/status_views.h"

namespace uptimectl {
namespace {

TEST(UptimeBadge, ShowsThePercentageFlooredToTwoPlaces) {
    struct Case {
        double uptime;
        const char *shown;
    };
    const Case cases[] = {
        {100.0, "100.00%"}, {99.996, "99.99%"}, {99.9999, "99.99%"}, {99.999999, "99.99%"},
        {99.99, "99.99%"},  {99.5, "99.50%"},   {57.1, "57.10%"},    {0.29, "0.29%"},
        {0.57, "0.57%"},    {1.13, "1.13%"},    {0.004, "0.00%"},    {0.0, "0.00%"},
    };
    for (const Case &c : cases) {
        MonitorInfo m;
        m.uptime_90d = c.uptime;
        const std::string svg = uptime_badge(m);
        EXPECT_NE(svg.find(std::string(">") + c.shown + "</text>"), std::string::npos) << c.uptime << "\n"
                                                                                       << svg;
    }
}

}  // namespace
}  // namespace uptimectl
