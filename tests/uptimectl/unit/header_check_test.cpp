// The one check of header lines, for --alert-header and the monitors file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "monitors_file/monitor_file.h"

namespace uptimectl {
namespace {

// header_problem returns an empty text for a header that may be sent and a message otherwise. A
// tab, UTF-8 bytes and an empty value pass; other control characters and DEL are refused.
TEST(HeaderProblem, NamesAreTokensAndValuesEndNoLine) {
    struct Case {
        std::string name, value;
        bool ok;
    };
    // The NUL case gives its length, 8, because a plain literal would end at the NUL and leave
    // "nul", a valid value.
    const Case cases[] = {
        {"Authorization", "Bearer abc", true},
        {"X-Token_2.!#$%&'*+^`|~", "tab\tis fine, and UTF-8 é too", true},
        {"X-Empty", "", true},
        {"", "x", false},
        {"Bad Name", "x", false},
        {"X-Evil\r\nHost", "x", false},
        {"Colon:", "x", false},
        {"X-Token", "secret\r\nX-Injected: yes", false},
        {"X-Token", "line\nfeed", false},
        {"X-Token", "carriage\rreturn", false},
        {"X-Token", std::string("nul\0byte", 8), false},
        {"X-Token", "bell\a", false},
        {"X-Token", "del\x7f", false},
    };
    for (const Case &c : cases) {
        const std::string why = header_problem(c.name, c.value);
        // An empty value is skipped, as find would report it at position 0 of any message.
        EXPECT_EQ(why.empty(), c.ok) << c.name << ": " << why;
        // A secret value never shows in the message.
        if (!c.value.empty()) {
            EXPECT_EQ(why.find(c.value), std::string::npos) << c.name;
        }
    }
}

// A bad value is placed at the value (column 25), a bad name at the name (column 49). Sorting
// keeps the test independent of the order of the errors.
TEST(HeaderProblem, TheFileRefusesAtThePlaceOfTheFault) {
    std::vector<FileError> errors;
    parse_monitor_file(
        "[alerting]\n[[alerting.webhook]]\nurl = \"http://127.0.0.1:1/\"\n"
        "headers = { \"X-Token\" = \"a\\r\\nX-Injected: yes\", \"Bad Name\" = \"b\", Ok = \"c\" }\n",
        errors);
    ASSERT_EQ(errors.size(), 2u);
    std::vector<std::pair<int64_t, int64_t>> places;
    for (const FileError &e : errors) places.emplace_back(e.line, e.column);
    std::sort(places.begin(), places.end());
    EXPECT_EQ(places, (std::vector<std::pair<int64_t, int64_t>>{{4, 25}, {4, 49}}));
}

// alertname, a name starting with two underscores and one starting with a digit are refused; team
// and instance stay in the result beside the errors.
TEST(LabelNames, OnlyFreeNamesAreTaken) {
    std::vector<FileError> errors;
    const MonitorFile file = parse_monitor_file(
        "[alerting]\nlabels = { team = \"web\", alertname = \"x\", \"__x\" = \"y\", \"9a\" = \"z\", instance "
        "= \"i\" }\n",
        errors);
    EXPECT_EQ(errors.size(), 3u);
    for (const FileError &e : errors) EXPECT_EQ(e.line, 2);
    ASSERT_EQ(file.alerting.labels.size(), 2u);
}

}  // namespace
}  // namespace uptimectl
