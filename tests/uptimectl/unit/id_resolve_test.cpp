// What a typed monitor reference resolves to: a full id, a unique prefix,
// an exact name, and the errors that list the candidates.
#include "session/id_resolve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"

namespace uptimectl {
namespace {

MonitorInfo monitor(std::string id, std::string name) {
    MonitorInfo m;
    m.id = std::move(id);
    m.name = std::move(name);
    return m;
}

// Two ids share "abcd"; "web" is one monitor's name, "dup" two monitors'
// name, and one monitor is named like another one's id prefix.
const std::vector<MonitorInfo> TABLE = {
    monitor("abcd1111-0000-4000-8000-000000000001", "web"),
    monitor("abcd2222-0000-4000-8000-000000000002", "dup"),
    monitor("ef012345-0000-4000-8000-000000000003", "dup"),
    monitor("99887766-0000-4000-8000-000000000004", "ef01"),
    monitor("11223344-0000-4000-8000-000000000005", "abcd"),
    monitor("55667788-0000-4000-8000-000000000006", "11223344-0000-4000-8000-000000000005x"),
};

TEST(ResolveMonitor, FindsByIdPrefixOrName) {
    struct Case {
        const char *typed;
        const char *id;
    } cases[] = {
        {"abcd1111-0000-4000-8000-000000000001", "abcd1111-0000-4000-8000-000000000001"},
        {"abcd1", "abcd1111-0000-4000-8000-000000000001"},
        {"web", "abcd1111-0000-4000-8000-000000000001"},
        // A unique prefix wins over a monitor of that name.
        {"ef01", "ef012345-0000-4000-8000-000000000003"},
        // A prefix that several ids share gives way to the one exact name.
        {"abcd", "11223344-0000-4000-8000-000000000005"},
        // A name as long as an id, beginning with one.
        {"11223344-0000-4000-8000-000000000005x", "55667788-0000-4000-8000-000000000006"},
    };
    for (const Case &c : cases) EXPECT_EQ(resolve_monitor(TABLE, c.typed).id, c.id) << c.typed;
}

TEST(ResolveMonitor, RefusesWhatNamesNoSingleMonitor) {
    const std::vector<MonitorInfo> shared_prefix(TABLE.begin(), TABLE.begin() + 2);
    struct Case {
        const std::vector<MonitorInfo> *table;
        const char *typed;
        std::vector<const char *> in_message;
    } cases[] = {
        {&TABLE, "dup", {"shared by 2", "abcd2222-0000-4000-8000-000000000002", "ef012345-0000"}},
        {&shared_prefix, "abcd", {"ambiguous", "abcd1111-0000", "abcd2222-0000"}},
        {&TABLE, "Web", {"Monitor not found", "at least 4"}},
        {&TABLE, "ffff", {"Monitor not found", "'ffff'"}},
        {&TABLE, "", {"Monitor not found"}},
    };
    for (const Case &c : cases) {
        try {
            resolve_monitor(*c.table, c.typed);
            ADD_FAILURE() << "resolved '" << c.typed << "'";
        } catch (const Failure &e) {
            for (const char *part : c.in_message)
                EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << c.typed << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace uptimectl
