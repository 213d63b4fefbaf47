// The overview's versions and the answers drawn from it: what a delta holds,
// that a client applying deltas ends where a whole answer is, when a delta
// gives way to a whole answer, and the query parameters.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "serve/summary_book.h"

namespace uptimectl {
namespace {

// Drives a SummaryBook the way a server and its clients would: rebuild takes a fleet of snapshots
// and gives a new version when something changed, and answer turns a parsed query into JSON. The
// helpers chain these steps, from a parameter map through the query to an answer unpacked for
// comparison. The tests change the fleet in place and must call rebuild before asking, since the
// book answers from its last rebuild. They cover single deltas, long runs of deltas against whole
// answers, filters with sorting and paging, and refused parameters.
constexpr int64_t NOW = 1'750'000'000;

// Everything is derived from the arguments, so equal arguments give equal snapshots. The target's
// port comes from the length of the id and the uptime from the length of the name: "alpha" gives
// 99.5.
MonitorSnapshot snapshot(const std::string &id, const std::string &name, int64_t status, int64_t last_check) {
    MonitorSnapshot s;
    s.monitor.id = id;
    s.monitor.name = name;
    s.monitor.type_name = "TCP_PORT";
    s.monitor.target = "127.0.0.1:" + std::to_string(1000 + id.size());
    s.monitor.status = status;
    s.monitor.last_check = last_check;
    s.monitor.uptime_90d = 99.0 + static_cast<double>(name.size() % 10) / 10.0;
    return s;  // no file: an empty history
}

// An answer unpacked into plain copies that outlive the JSON document. The monitors are kept
// twice: ids for the order of the list, the map for comparing their content.
struct Parsed {
    bool full = false;
    std::string version;
    int64_t total = 0, matched = 0;
    std::vector<std::string> ids;                 // of "monitors", in order
    std::map<std::string, std::string> monitors;  // id: its text
    std::vector<std::string> removed;
};

Parsed parsed(const std::string &json) {
    Parsed out;
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    EXPECT_NE(doc, nullptr) << json;
    // The failed expectation above does not stop the helper, so it returns an empty result rather
    // than walk a null document.
    if (doc == nullptr) return out;
    yyjson_val *root = yyjson_doc_get_root(doc);
    out.full = yyjson_get_bool(yyjson_obj_get(root, "full"));
    out.version = yyjson_get_str(yyjson_obj_get(root, "version"));
    out.total = yyjson_get_int(yyjson_obj_get(root, "total"));
    out.matched = yyjson_get_int(yyjson_obj_get(root, "matched"));
    std::size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_obj_get(root, "monitors"), i, n, v) {
        const std::string id = yyjson_get_str(yyjson_obj_get(v, "id"));
        // Writes the monitor back out as text, so two answers can be compared field for field
        // without naming the fields. The buffer is allocated by yyjson and belongs to the caller,
        // hence the free once it is copied.
        char *text = yyjson_val_write(v, 0, nullptr);
        out.ids.push_back(id);
        out.monitors[id] = text;
        free(text);
    }
    yyjson_arr_foreach(yyjson_obj_get(root, "removed"), i, n, v) out.removed.push_back(yyjson_get_str(v));
    // The values and strings read above point into the document, so it can go only after
    // everything is copied.
    yyjson_doc_free(doc);
    return out;
}

// Feeds the parser through a lookup, as a request would. A missing parameter is a null pointer and
// an empty one a pointer to an empty string, so the parser can tell the two apart. The pointers
// lead into params, which outlives the call. The result holds either the query or the error text.
std::variant<SummaryQuery, std::string> parse_params(const std::map<std::string, std::string> &params) {
    return parse_summary_query([&](std::string_view name) -> const std::string * {
        const auto it = params.find(std::string(name));
        return it == params.end() ? nullptr : &it->second;
    });
}

// For parameters that must be readable. The error text is fetched only if the expectation fails;
// the std::get after it then throws, which ends the test.
SummaryQuery query_of(const std::map<std::string, std::string> &params) {
    const auto q = parse_params(params);
    EXPECT_TRUE(std::holds_alternative<SummaryQuery>(q)) << std::get<std::string>(q);
    return std::get<SummaryQuery>(q);
}

Parsed ask(SummaryBook &book, std::map<std::string, std::string> params) {
    return parsed(book.answer(query_of(params)).json);
}

TEST(SummaryBook, ADeltaHoldsWhatChangedAndWhatWentSince) {
    SummaryBook book(77);
    std::vector<MonitorSnapshot> fleet = {snapshot("a", "alpha", 1, 100), snapshot("b", "beta", 1, 100),
                                          snapshot("c", "gamma", 1, 100)};
    // rebuild returns whether anything changed, and with it whether there is a new version.
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));
    const std::string v1 = book.version();
    EXPECT_EQ(v1, "77.1");
    // Nothing changed: no new version, an empty delta.
    EXPECT_FALSE(book.rebuild(fleet, NOW, {}));
    EXPECT_EQ(book.version(), v1);
    // Asking from the current version is still a delta, just one with nothing in it.
    Parsed d = ask(book, {{"since", v1}});
    EXPECT_FALSE(d.full);
    EXPECT_TRUE(d.ids.empty());
    EXPECT_TRUE(d.removed.empty());

    fleet[1].monitor.last_check = 160;  // a result for beta
    fleet.erase(fleet.begin() + 2);     // gamma deleted
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));
    d = ask(book, {{"since", v1}, {"fields", "compact"}});
    EXPECT_EQ(d.ids, std::vector<std::string>{"b"});
    EXPECT_EQ(d.removed, std::vector<std::string>{"c"});
    // The total counts the whole fleet, alpha and beta, though the delta carries only beta.
    EXPECT_EQ(d.total, 2);
    // A monitor back under its old id is in the delta, not among the gone.
    const std::string v2 = book.version();
    fleet.push_back(snapshot("c", "gamma", 2, 0));
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));
    d = ask(book, {{"since", v1}});
    EXPECT_EQ(d.ids, (std::vector<std::string>{"b", "c"}));
    EXPECT_TRUE(d.removed.empty());
    // From v2, when gamma was already gone, its return is the only change; from v1 beta's result
    // counts as well.
    EXPECT_EQ(ask(book, {{"since", v2}}).ids, std::vector<std::string>{"c"});

    // With a filter, a monitor that changed and left it is among the removed.
    const std::string v3 = book.version();
    // Status 0 is down, 1 is up and 2 is pending. Both alpha and beta go down in v4, then alpha
    // alone comes back up, so the two filtered queries below start on either side of the first
    // change.
    fleet[0].monitor.status = 0;
    fleet[1].monitor.status = 0;
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));
    const std::string v4 = book.version();
    fleet[0].monitor.status = 1;
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));
    // Beta is down too, but has not changed since v4, so it is left out; alpha changed and no
    // longer matches the filter.
    d = ask(book, {{"since", v4}, {"status", "down"}});
    EXPECT_TRUE(d.ids.empty());
    EXPECT_EQ(d.removed, std::vector<std::string>{"a"});
    EXPECT_EQ(ask(book, {{"since", v3}, {"status", "down"}}).ids, std::vector<std::string>{"b"});

    // A monitor gone alone is a change of its own.
    const std::string v5 = book.version();
    // Copied before the pop, so that the same monitor can be put back afterwards and the whole
    // answers below hold three again.
    const MonitorSnapshot gone = fleet.back();
    fleet.pop_back();
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));
    d = ask(book, {{"since", v5}});
    EXPECT_TRUE(d.ids.empty());
    EXPECT_EQ(d.removed, std::vector<std::string>{"c"});
    fleet.push_back(gone);
    ASSERT_TRUE(book.rebuild(fleet, NOW, {}));

    // Whole answers for a version this book never gave or of another book.
    for (const std::string since : {"77.999", "78.1", "76.3"}) {
        d = ask(book, {{"since", since}});
        EXPECT_TRUE(d.full) << since;
        EXPECT_EQ(d.ids.size(), 3u) << since;
        EXPECT_TRUE(d.removed.empty()) << since;
    }
}

TEST(SummaryBook, DeltasAppliedInTurnEndWhereAWholeAnswerIs) {
    // A fixed seed makes std::mt19937 give the same sequence on every run, so a failure can be
    // repeated.
    std::mt19937 rand(5);
    SummaryBook book(3);
    std::vector<MonitorSnapshot> fleet;
    int next_id = 0;
    for (; next_id < 40; ++next_id)
        fleet.push_back(snapshot("m" + std::to_string(next_id),
                                 (next_id % 2 ? "web " : "db ") + std::to_string(next_id), 1, 100));
    const std::vector<std::map<std::string, std::string>> views = {
        {},
        {{"fields", "compact"}},
        {{"filter", "web"}},
        {{"status", "down,pending"}, {"fields", "compact"}}};
    // What each simulated client holds, monitor text by id, beside the version it last saw. An
    // empty version means it has not asked yet, so its first request goes without since and gets a
    // whole answer.
    std::vector<std::map<std::string, std::string>> held(views.size());
    std::vector<std::string> versions(views.size());
    book.rebuild(fleet, NOW, {});
    for (int round = 0; round < 60; ++round) {
        // Some results, now and then a monitor gone or a new one, the list's order moved.
        for (int k = 0; k < 5; ++k) {
            // The fleet cannot run empty: it starts at 40 and loses one monitor in only nine of
            // the 60 rounds. One monitor may be picked more than once in a round.
            MonitorInfo &m = fleet[rand() % fleet.size()].monitor;
            m.last_check += 60;
            m.status = static_cast<int64_t>(rand() % 3);
        }
        if (round % 7 == 3) fleet.erase(fleet.begin() + static_cast<std::ptrdiff_t>(rand() % fleet.size()));
        // next_id only grows, so an id is not reused after its monitor has gone.
        if (round % 5 == 1) fleet.push_back(snapshot("m" + std::to_string(next_id++), "web new", 2, 0));
        if (round % 11 == 4) std::swap(fleet.front(), fleet.back());
        book.rebuild(fleet, NOW, {});
        for (std::size_t v = 0; v < views.size(); ++v) {
            // View 0 asks every round and view 3 every fourth, so the deltas span from one to four
            // rounds of changes. All four ask in round 0.
            if (round % (static_cast<int>(v) + 1) != 0) continue;  // clients refresh at their own pace
            std::map<std::string, std::string> params = views[v];
            if (!versions[v].empty()) params["since"] = versions[v];
            const Parsed d = ask(book, params);
            // The order a client has to keep: drop everything on a whole answer, then take out the
            // removed, then store what came. A removed id may be one this view never held, in
            // which case erasing it does nothing. A monitor's text is replaced as a whole, not
            // merged.
            if (d.full) held[v].clear();
            for (const std::string &id : d.removed) held[v].erase(id);
            for (const auto &[id, text] : d.monitors) held[v][id] = text;
            versions[v] = d.version;
        }
    }
    book.rebuild(fleet, NOW, {});
    for (std::size_t v = 0; v < views.size(); ++v) {
        std::map<std::string, std::string> params = views[v];
        // A last catch-up for the views that sat out the final rounds: view 3 last asked in round
        // 56, view 2 in 57 and view 1 in 58. Without it they would be compared with a newer state
        // than they hold.
        params["since"] = versions[v];
        const Parsed d = ask(book, params);
        for (const std::string &id : d.removed) held[v].erase(id);
        for (const auto &[id, text] : d.monitors) held[v][id] = text;
        // The same view asked without since gives the whole answer, and the held copy must equal
        // it in both ids and text. The maps are ordered by id, so the order of the list plays no
        // part.
        EXPECT_EQ(held[v], ask(book, views[v]).monitors) << "view " << v;
    }
}

TEST(SummaryBook, FiltersSortsAndPages) {
    SummaryBook book(1);
    std::vector<MonitorSnapshot> fleet = {snapshot("1", "Web One", 1, 10), snapshot("2", "db", 0, 30),
                                          snapshot("3", "web two", 2, 20), snapshot("4", "api", 0, 40)};
    // The latencies, like the last checks, are all different, so sorting by them has just one
    // right order.
    fleet[0].monitor.latency_ms = 9;
    fleet[1].monitor.latency_ms = 3;
    fleet[2].monitor.latency_ms = 5;
    fleet[3].monitor.latency_ms = 7;
    book.rebuild(fleet, NOW, {});
    struct Case {
        std::map<std::string, std::string> params;
        std::vector<std::string> ids;
        // Monitors that pass the filters, counted before paging: sorted by name, offset 1 and
        // limit 2 give db and Web One but still 4 matched, and an offset past the end gives an
        // empty list with 4.
        int64_t matched;
    };
    const Case cases[] = {
        {{}, {"1", "2", "3", "4"}, 4},                    // as listed
        {{{"sort", "status"}}, {"4", "2", "3", "1"}, 4},  // down, pending, up; then by name
        {{{"sort", "-latency"}}, {"1", "4", "3", "2"}, 4},
        {{{"sort", "last_check"}}, {"1", "3", "2", "4"}, 4},
        {{{"sort", "-name"}}, {"3", "1", "2", "4"}, 4},  // case folded: "Web One" after "db"
        {{{"filter", "WEB"}}, {"1", "3"}, 2},
        {{{"filter", "web two"}}, {"3"}, 1},
        {{{"filter", "tcp_port 127.0.0.1"}, {"status", "down"}}, {"2", "4"}, 2},
        {{{"status", "up,2"}}, {"1", "3"}, 2},
        {{{"sort", "name"}, {"offset", "1"}, {"limit", "2"}}, {"2", "1"}, 4},
        {{{"offset", "9"}}, {}, 4},
    };
    for (const Case &c : cases) {
        const Parsed p = ask(book, c.params);
        EXPECT_EQ(p.ids, c.ids) << query_of(c.params).key();
        EXPECT_EQ(p.matched, c.matched) << query_of(c.params).key();
        EXPECT_EQ(p.total, 4);
        EXPECT_TRUE(p.full);
    }
}

TEST(SummaryQuery, RefusesWhatItCannotRead) {
    struct Case {
        std::map<std::string, std::string> params;
        const char *starts;
    };
    // An empty status is refused, not treated as absent. In the last case each parameter has a
    // readable form, and it is the combination that is refused: a delta cannot be paged.
    const Case cases[] = {
        {{{"since", "12"}}, "since must be"},
        {{{"since", "a.1"}}, "since must be"},
        {{{"since", "1.2.3"}}, "since must be"},
        {{{"status", "up,sideways"}}, "status must be"},
        {{{"status", ""}}, "status must be"},
        {{{"status", "256"}}, "status must be"},
        {{{"sort", "colour"}}, "sort must be"},
        {{{"sort", "--name"}}, "sort must be"},
        {{{"offset", "-1"}}, "offset must be"},
        {{{"limit", "0"}}, "limit must be"},
        {{{"limit", "1e3"}}, "limit must be"},
        {{{"fields", "some"}}, "fields must be"},
        {{{"since", "1.1"}, {"limit", "5"}}, "since takes no offset or limit"},
    };
    for (const Case &c : cases) {
        const auto q = parse_params(c.params);
        // Stops the test if the query was accepted, since the std::get below needs the error text.
        ASSERT_TRUE(std::holds_alternative<std::string>(q)) << c.starts;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(std::get<std::string>(q).rfind(c.starts, 0), 0u) << std::get<std::string>(q);
    }
    // The same question in other words is the same key; a stray parameter is no question.
    EXPECT_EQ(query_of({{"filter", " b  a a"}, {"status", "down,0"}}).key(),
              query_of({{"filter", "A B"}, {"status", "0"}}).key());
    // An unknown parameter leaves the query plain and "all" is the same as giving no fields, while
    // "compact" makes it a different question.
    EXPECT_TRUE(query_of({{"_", "1735"}}).plain());
    EXPECT_FALSE(query_of({{"fields", "compact"}}).plain());
    EXPECT_TRUE(query_of({{"fields", "all"}}).plain());
}

}  // namespace
}  // namespace uptimectl
