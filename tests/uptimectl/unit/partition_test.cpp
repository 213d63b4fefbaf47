// Splitting a monitors file between hosts: the K/N option, the hash that
// must place a monitor alike on every host and in every version, the parts
// that together are the whole file, and a depends_on that crosses parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "failure.h"
#include "monitors_file/partition.h"

namespace uptimectl {
namespace {

// Checks parse_partition, fnv1a_64, partition_of and parse_monitor_file_part, from reading K/N to
// selecting one host's monitors. The monitor helper writes four-line TOML blocks and puts extra
// keys from the fifth line on, a layout the expected error positions depend on. Most tests walk a
// table of cases; the disjointness test instead reads the same text once for each part and gathers
// the names to compare with the whole file. Failures are caught as exceptions and compared by
// their text.
std::string monitor(const std::string &name, const std::string &extra = "") {
    return "[[monitor]]\nname = \"" + name + "\"\ntype = \"TCP_PORT\"\ntarget = \"127.0.0.1:1\"\n" + extra;
}

TEST(Partition, OptionText) {
    struct Case {
        const char *text;
        // Part first, then count. An empty value means the text must be refused.
        std::optional<std::pair<uint32_t, uint32_t>> parsed;
    };
    const std::vector<Case> cases{
        {"1/3", std::pair(1u, 3u)},
        {"3/3", std::pair(3u, 3u)},
        {"1/1", std::pair(1u, 1u)},
        {"65536/65536", std::pair(65536u, 65536u)},
        {"0/3", {}},  // parts count from 1
        {"4/3", {}},
        {"1/0", {}},
        {"1/65537", {}},
        {"1/3/4", {}},
        {"1/", {}},
        {"/3", {}},
        {"3", {}},
        {"+1/3", {}},
        {" 1/3", {}},
        {"1/3 ", {}},
        {"-1/3", {}},
        {"99999999999/3", {}},
    };
    for (const Case &c : cases) {
        const std::optional<Partition> got = parse_partition(c.text);
        // Stops the test on a mismatch, because the comparison below dereferences c.parsed
        // whenever got has a value.
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(std::pair(got->part, got->count), *c.parsed) << c.text;
        }
    }
}

// The published FNV-1a 64 values, and parts pinned by name: a change here
// would move monitors between hosts that run different versions.
TEST(Partition, HashAndPlacementAreFixed) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ull);
    struct Case {
        const char *name;
        std::optional<std::string> group;
        uint32_t count;
        uint32_t part;
    };
    // A group takes the place of the name as the key: "api" alone is in part 2 of 2, but with
    // group "edge" it goes to part 1, exactly where "anything" with that group goes.
    const std::vector<Case> cases{
        {"web", {}, 3, 2},    {"db", {}, 3, 3},      {"api", {}, 3, 1},          {"api", {}, 2, 2},
        {"router", {}, 2, 1}, {"api", "edge", 2, 1}, {"anything", "edge", 2, 1}, {"web", {}, 1, 1},
    };
    for (const Case &c : cases) {
        FileMonitor m;
        m.name = c.name;
        m.group = c.group;
        EXPECT_EQ(partition_of(m, c.count), c.part) << c.name << " of " << c.count;
    }
}

TEST(Partition, ThePartsAreDisjointAndTogetherTheWholeFile) {
    std::string text;
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) {
        names.push_back("m" + std::to_string(i));
        // Every fifth monitor, m0, m5 and so on to m35, joins group g, so eight of the 40 must
        // travel together.
        text += monitor(names.back(), i % 5 == 0 ? "group = \"g\"\n" : "");
    }
    for (const uint32_t count : {1u, 2u, 3u, 7u}) {
        // A multiset keeps duplicates, so a monitor handed to two parts makes the final comparison
        // fail just as a lost one does.
        std::multiset<std::string> seen;
        for (uint32_t part = 1; part <= count; ++part) {
            const MonitorFile file = parse_monitor_file_part(text, "f", Partition{part, count});
            std::vector<std::string> got;
            for (const FileMonitor &m : file.monitors) got.push_back(m.name);
            // In the file's order, and a group never split.
            EXPECT_TRUE(
                std::is_sorted(got.begin(), got.end(), [&](const std::string &a, const std::string &b) {
                    // Compares positions in the file, not the names themselves: as text "m10"
                    // would sort before "m2", though it comes later in the file.
                    return std::find(names.begin(), names.end(), a) <
                           std::find(names.begin(), names.end(), b);
                }));
            // m0 stands for the whole group: whichever part holds it must hold the other members
            // too, and a part without it must hold none of them.
            const bool has_group = std::count(got.begin(), got.end(), "m0") == 1;
            for (const char *member : {"m5", "m10", "m35"})
                EXPECT_EQ(std::count(got.begin(), got.end(), member) == 1, has_group) << member;
            if (count == 3) {
                EXPECT_FALSE(got.empty()) << part;
            }
            seen.insert(got.begin(), got.end());
        }
        EXPECT_EQ(seen, std::multiset<std::string>(names.begin(), names.end())) << count;
    }
}

TEST(Partition, ADependencyAcrossPartsIsRefusedAtItsPlace) {
    // api is in part 2 of 2 and router in part 1, by their names.
    const std::string crossing = monitor("router") + monitor("api", "depends_on = [\"router\"]\n");
    struct Case {
        const char *name;
        std::string text;
        // Without a value the file is read unsplit, so no dependency can cross a part.
        std::optional<Partition> partition;
        std::string error;  // empty: it reads
    };
    const std::vector<Case> cases{
        {"crossing, whichever part is asked for", crossing, Partition{1, 2},
         "f is not a valid monitors file:\n  f:9:15: depends_on: 'api' is in partition 2/2 and 'router' in "
         "partition 1/2; give both the same group (group = \"...\") to keep them on one host"},
        {"the same for the other part", crossing, Partition{2, 2}, "f:9:15: depends_on: 'api'"},
        {"one part is the whole file", crossing, Partition{1, 1}, ""},
        {"no partition", crossing, {}, ""},
        {"one group keeps them together",
         monitor("router", "group = \"edge\"\n") +
             monitor("api", "group = \"edge\"\ndepends_on = [\"router\"]\n"),
         Partition{2, 2}, ""},
        {"the file's own errors come alone", monitor("api", "depends_on = [\"nowhere\"]\n"), Partition{1, 2},
         "f:5:15: depends_on: no monitor is named 'nowhere'"},
        {"a group is a name", monitor("api", "group = \"\"\n"), Partition{1, 2},
         "f:5:9: 'group' must not be empty"},
    };
    for (const Case &c : cases) {
        std::string error;
        try {
            // The returned file is dropped; only whether a Failure is thrown, and its text,
            // matters here.
            parse_monitor_file_part(c.text, "f", c.partition);
        } catch (const Failure &e) {
            error = e.what();
        }
        // Success needs its own branch: an empty string is found in every text, so the search
        // below would accept any error at all.
        if (c.error.empty())
            EXPECT_EQ(error, "") << c.name;
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

}  // namespace
}  // namespace uptimectl
