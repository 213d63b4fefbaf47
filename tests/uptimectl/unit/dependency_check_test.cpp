// depends_on in the monitors file: the names must be monitors of the file
// and must not lead round in a cycle, each error at the name's own place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitors_file/monitor_file.h"

namespace uptimectl {
namespace {

// A [[monitor]] on four lines, with depends_on as given (TOML text) or none.
std::string monitor(const std::string &name, const std::string &depends = "") {
    std::string text =
        "[[monitor]]\nname = \"" + name + "\"\ntype = \"TCP_PORT\"\ntarget = \"127.0.0.1:1\"\n";
    // This line is the block's fifth, so a monitor with dependencies takes five lines and one
    // without takes four; the line numbers expected below rest on that.
    if (!depends.empty()) text += "depends_on = " + depends + "\n";
    return text;
}

// Flattens each error to "line:column: message", so that a case can state place and wording in one
// string.
std::vector<std::string> errors_of(const std::string &text) {
    std::vector<FileError> errors;
    parse_monitor_file(text, errors);
    std::vector<std::string> out;
    for (const FileError &e : errors)
        out.push_back(std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message);
    return out;
}

TEST(DependencyCheck, NamesAndCycles) {
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"a chain, with a repeat that counts once",
         monitor("router") + monitor("db", R"(["router"])") + monitor("api", R"(["db", "router", "db"])"),
         {}},
        {"an unknown name, at its place in the list",
         monitor("router") + monitor("api", R"(["router", "ruoter"])"),
         {"9:25: depends_on: no monitor is named 'ruoter'"}},
        {"itself", monitor("api", R"(["api"])"), {"5:15: depends_on: 'api' -> 'api' is a cycle"}},
        {"a cycle of three, told once where it closes",
         monitor("a", R"(["b"])") + monitor("b", R"(["c"])") + monitor("c", R"(["a"])"),
         {"15:15: depends_on: 'a' -> 'b' -> 'c' -> 'a' is a cycle"}},
        {"not a list",
         monitor("api", R"("router")"),
         {"5:14: 'depends_on' must be a list of monitor names, e.g. [\"router\"]"}},
        {"an empty name", monitor("api", R"([""])"), {"5:15: 'depends_on' must not be empty"}},
    };
    // Whole lists are compared, so a second report of the same cycle would fail too.
    for (const Case &c : cases) EXPECT_EQ(errors_of(c.text), c.errors) << c.name;
}

TEST(DependencyCheck, TheFileKeepsTheNamesInOrder) {
    // The list names db before router, the reverse of their order in the file, so sorting by
    // position would show.
    const MonitorFile file =
        parse_monitor_file(monitor("router") + monitor("db") + monitor("api", R"(["db", "router"])"), "f");
    // The size checks are ASSERTs because the indexing after them would run past the end of a
    // shorter list.
    ASSERT_EQ(file.monitors.size(), 3u);
    ASSERT_EQ(file.monitors[2].depends_on.size(), 2u);
    EXPECT_EQ(file.monitors[2].depends_on[0].name, "db");
    EXPECT_EQ(file.monitors[2].depends_on[1].name, "router");
}

}  // namespace
}  // namespace uptimectl
