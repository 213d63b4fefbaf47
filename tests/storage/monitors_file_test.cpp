// monitors.json: its exact text, and what the loader takes from each element.
#include <cmath>
#include <cstring>
#include <string>

#include "core/monitor_table.h"
#include "core/state.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// These tests lay out a monitors.json, start the engine on it, and compare the global table
// ue::s_monitors and s_monitor_count, or the rewritten file, with exact values. Data runs both
// ways: the loader fills the table from the array's elements, and a save, a delete or a stop
// writes the table back as text. Because a stop also saves, a test that wants its own file read
// must write it while the engine is stopped. TearDown stops the engine after each test, so
// explicit cleanups appear only where one test needs several starts.
class MonitorsFileTest : public StorageTest {
protected:
    // Starts the engine on a monitors.json of these elements.
    void start_with(const std::string &elements) {
        put("monitors.json", "[" + elements + "]");
        start();
    }
    // The id is pasted into the JSON as it stands, so a caller must escape it: a backslash has to
    // arrive here already doubled.
    static std::string object_with_id(const std::string &id) { return R"({"id": ")" + id + R"("})"; }
};

TEST_F(MonitorsFileTest, WrittenTextMatchesTheGoldenFile) {
    start();
    ASSERT_EQ(uptime_save_state(), 0);
    EXPECT_EQ(read_file(dir_.file("monitors.json")), "[]");
    // Stopping comes before the next put: the save at the stop would otherwise replace the input
    // with the empty table.
    uptime_engine_cleanup();

    // Members in another order, an extra member and an integer latency: the
    // rewrite puts the nine members in their order with the latency as a real.
    put("monitors.json", golden("monitors_input.json"));
    start();
    ASSERT_EQ(ue::s_monitor_count, 2);
    ASSERT_EQ(uptime_save_state(), 0);
    EXPECT_EQ(read_file(dir_.file("monitors.json")), golden("monitors.json"));
}

TEST_F(MonitorsFileTest, UnreadableFilesLeaveTheTableEmpty) {
    // Besides broken syntax, the list holds valid JSON whose root is not an array (an object,
    // null) and a good array behind a UTF-8 byte order mark. An unclosed array or a trailing comma
    // loses the whole file, including the element that was complete.
    const char *const contents[] = {"",
                                    "[{\"id\": \"a\"}",
                                    "not json",
                                    "{\"id\": \"a\"}",
                                    "null",
                                    "[{\"id\": \"a\",}]",
                                    "\xef\xbb\xbf[{\"id\": \"a\"}]"};
    for (const char *text : contents) {
        SCOPED_TRACE(text);
        put("monitors.json", text);
        start();
        EXPECT_EQ(ue::s_monitor_count, 0);
        uptime_engine_cleanup();
        EXPECT_EQ(read_file(dir_.file("monitors.json")), "[]") << "the next write replaces the file";
    }
}

TEST_F(MonitorsFileTest, OnlyObjectsCountAndAtMost128AreLoaded) {
    // Six elements of other kinds come first, so m0 in slot 0 shows that they take no slot. Of the
    // 200 objects, m0 to m127 fill the table and m128 to m199 are dropped.
    std::string elements = R"(1, "s", [], null, true, 2.5)";
    for (int i = 0; i < 200; i++) elements += ", " + object_with_id("m" + std::to_string(i));
    start_with(elements);
    ASSERT_EQ(ue::s_monitor_count, 128);
    EXPECT_STREQ(ue::s_monitors[0].id, "m0");
    EXPECT_STREQ(ue::s_monitors[127].id, "m127");
}

TEST_F(MonitorsFileTest, EachMemberIsTakenOnlyWithItsKind) {
    // A member of the wrong kind leaves its field zero or empty and does not reject the element.
    // The values sit on the edges: 4294967297 is 2^32 + 1, so its low 32 bits are 1, and
    // 18446744073709551615 is 2^64 - 1, which reads as -1 in a signed 64-bit field.
    start_with(R"(
        {"id": "kinds", "name": "n", "type": 1.0, "target": 7, "interval_sec": -5, "status": 4294967297,
         "last_latency_ms": 12, "last_check": 5000000000, "created_at": 18446744073709551615},
        {"ID": "caps", "Name": "x", "type": 3, "interval_sec": 1e2, "status": "1", "last_latency_ms": "1",
         "last_check": 1.5, "created_at": -9223372036854775808},
        {"id": "first", "name": "a", "name": "b", "type": 2, "type": 9, "last_latency_ms": -0.25},
        {}
    )");
    ASSERT_EQ(ue::s_monitor_count, 4);
    const ue::Monitor &a = ue::s_monitors[0];
    EXPECT_STREQ(a.id, "kinds");
    EXPECT_STREQ(a.name, "n");
    EXPECT_EQ(a.type, 0) << "a real is not an integer";
    EXPECT_STREQ(a.target, "");
    EXPECT_EQ(a.interval_sec, -5);
    EXPECT_EQ(a.status, 1) << "low 32 bits";
    // Conversion goes one way: the integer 12 is accepted for the real latency, while the real 1.0
    // is refused for the integer type.
    EXPECT_EQ(a.last_latency_ms, 12.0);
    EXPECT_EQ(a.last_check, 5000000000);
    EXPECT_EQ(a.created_at, -1) << "unsigned above the signed range wraps";

    const ue::Monitor &b = ue::s_monitors[1];
    EXPECT_STREQ(b.id, "") << "keys match with their case";
    EXPECT_STREQ(b.name, "");
    EXPECT_EQ(b.type, 3);
    // 1e2 has a whole value, but its exponent makes it a real, so the interval stays 0.
    EXPECT_EQ(b.interval_sec, 0);
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.last_latency_ms, 0.0);
    EXPECT_EQ(b.last_check, 0);
    EXPECT_EQ(b.created_at, INT64_MIN);

    const ue::Monitor &c = ue::s_monitors[2];
    // Of repeated keys the first wins, for texts and integers alike: "a" over "b", 2 over 9.
    EXPECT_STREQ(c.name, "a");
    EXPECT_EQ(c.type, 2);
    EXPECT_EQ(c.last_latency_ms, -0.25);

    // Comparing the raw bytes also covers the fields that no check above names.
    ue::Monitor zero{};
    EXPECT_EQ(std::memcmp(&ue::s_monitors[3], &zero, sizeof zero), 0)
        << "an empty object gives a zero record";
}

TEST_F(MonitorsFileTest, TextsAreCutToTheirFields) {
    const std::string name = std::string(126, 'n') + "\xc3\xa9";  // é across the 127-byte cut
    start_with(R"({"id": ")" + std::string(40, 'i') + R"(", "name": ")" + name + R"(", "target": ")" +
               std::string(600, 't') + R"("}, {"name": "a\u0000b"})");
    ASSERT_EQ(ue::s_monitor_count, 2);
    EXPECT_EQ(ue::s_monitors[0].id, std::string(36, 'i'));
    // The name is 126 + 2 = 128 bytes and 127 fit. A plain cut would keep the first byte of the
    // two-byte character, so the cut moves back to 126 and leaves whole characters.
    EXPECT_EQ(ue::s_monitors[0].name, std::string(126, 'n'));
    EXPECT_EQ(ue::s_monitors[0].target, std::string(511, 't'));
    EXPECT_STREQ(ue::s_monitors[1].name, "a");
}

TEST_F(MonitorsFileTest, IdsThatLeaveTheirDirectoryAreSkipped) {
    // An id that would read a file outside data/<id>/ is not loaded and not
    // counted; a slash beyond the 36-byte cut does no harm.
    put("heartbeats.dat", dat_image(3, 3));  // what ".." would reach
    // The doubled escape reaches the parser as two backslashes and decodes to one. The last id is
    // valid only because the cut to 36 bytes removes its slash before the check.
    std::string elements = object_with_id("a/b") + ", " + object_with_id("a\\\\b") + ", " +
                           object_with_id(".") + ", " + object_with_id("..") + ", " +
                           object_with_id(std::string(36, 'x') + "/y");
    // One accepted id plus these 127 fill the table exactly; if a skipped id took a slot, m126
    // would no longer fit.
    for (int i = 0; i < 127; i++) elements += ", " + object_with_id("m" + std::to_string(i));
    start_with(elements);
    ASSERT_EQ(ue::s_monitor_count, 128);
    EXPECT_EQ(ue::s_monitors[0].id, std::string(36, 'x'));
    EXPECT_STREQ(ue::s_monitors[1].id, "m0");
    EXPECT_STREQ(ue::s_monitors[127].id, "m126");
    // The planted file claims 3 heartbeats, so a count of 0 everywhere shows that it was not read.
    for (int i = 0; i < ue::s_monitor_count; i++) EXPECT_EQ(ue::s_monitors[i].hb_count, 0);
}

TEST_F(MonitorsFileTest, EmptyAndDuplicateIdsReadTheirSharedFile) {
    put("data/heartbeats.dat", dat_image(1, 1));  // the empty id's file lies in data/ itself
    put("data/twin/heartbeats.dat", dat_image(2, 2));
    // Duplicates are neither merged nor dropped. The images hold different counts, 1 and 2, so
    // each hb_count tells which file was read.
    start_with(R"({"name": "no id"}, {"id": "twin", "name": "one"}, {"id": "twin", "name": "two"})");
    ASSERT_EQ(ue::s_monitor_count, 3);
    EXPECT_EQ(ue::s_monitors[0].hb_count, 1);
    EXPECT_EQ(ue::s_monitors[1].hb_count, 2);
    EXPECT_EQ(ue::s_monitors[2].hb_count, 2);
    // A lookup by a shared id gives the first match, slot 1, so the second twin is not reachable
    // this way.
    EXPECT_EQ(ue::find_monitor("twin"), 1);
}

TEST_F(MonitorsFileTest, RawBytesAndNonFiniteLatencyAreKept) {
    // Host texts that are not UTF-8 and a NaN latency still reach the file,
    // come back byte for byte, and do not block later writes.
    start();
    const std::string raw_name = "caf\xe9 \xff";
    char id[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add(raw_name.c_str(), 0, "http://127.0.0.1/\xc3", 60, id), 0);
    ASSERT_EQ(uptime_heartbeat_record(id, 1, 100, NAN), 0);
    char inf_id[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add("inf", 0, "t", 60, inf_id), 0);
    ASSERT_EQ(uptime_heartbeat_record(inf_id, 1, 100, -INFINITY), 0);
    ASSERT_EQ(uptime_save_state(), 0);
    uptime_engine_cleanup();
    start();
    ASSERT_EQ(ue::s_monitor_count, 2);
    EXPECT_EQ(ue::s_monitors[0].name, raw_name);
    EXPECT_STREQ(ue::s_monitors[0].target, "http://127.0.0.1/\xc3");
    // NaN is unequal even to itself, so an equality check would fail here.
    EXPECT_TRUE(std::isnan(ue::s_monitors[0].last_latency_ms));
    EXPECT_EQ(ue::s_monitors[1].last_latency_ms, -INFINITY);
    // The record with the NaN is still in the table when the file is written again. Had that write
    // failed, the next start would load the old two monitors.
    ASSERT_EQ(uptime_monitor_delete(inf_id), 0);
    uptime_engine_cleanup();
    start();
    EXPECT_EQ(ue::s_monitor_count, 1);
}

}  // namespace
