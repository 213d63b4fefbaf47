// The monitors list view: exact text, the constant versus the buffer, type
// names, escaping, the texts that make the whole list "[]", and the cut.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/state.h"
#include "core/text.h"
#include "support/fixtures.h"
#include "uptime_engine.h"
#include "views/view_support.h"
#include "views/views.h"

namespace {

using ue_test::edit_monitor;
using ue_test::EngineTest;
using ue_test::set_id;

constexpr int64_t T = 1700000000;  // long before the 90-day window, so the ring decides the uptime

// Two of the three heartbeats recorded for this monitor are up, hence 66.67 percent. The latency
// reads 12.3 without float rounding digits, unlike in the heartbeats view, because the monitor's
// latest latency is kept as a double.
const char kWeb[] =
    R"({"id":"00000000-0000-4000-8000-000000000001","name":"web","type":0,"type_name":"HTTP",)"
    R"("target":"http://127.0.0.1:8080/health","interval_sec":30,"status":1,"latency_ms":12.3,)"
    R"("last_check":1700000120,"uptime_90d":66.66666666666667})";
// A monitor with no result yet: status 2, zero latency and last check, and an uptime of 100. Its
// interval was given as 0 and comes out as 60.
const char kDb[] =
    R"({"id":"00000000-0000-4000-8000-000000000002","name":"db","type":1,"type_name":"TCP_PORT",)"
    R"("target":"127.0.0.1:5432","interval_sec":60,"status":2,"latency_ms":0.0,"last_check":0,)"
    R"("uptime_90d":100.0})";

class MonitorsView : public EngineTest {};

TEST_F(MonitorsView, ExactTextInSlotOrder) {
    // Fixed ids replace the ones given on adding, so that the whole text can be compared. Later
    // calls must use the id that set_id returns.
    std::string web = set_id(add_monitor("web", HTTP, "http://127.0.0.1:8080/health", 30),
                             "00000000-0000-4000-8000-000000000001");
    set_id(add_monitor("db", TCP_PORT, "127.0.0.1:5432", 0), "00000000-0000-4000-8000-000000000002");
    ASSERT_EQ(uptime_heartbeat_record(web.c_str(), STATUS_UP, T, 100.0), 0);
    ASSERT_EQ(uptime_heartbeat_record(web.c_str(), STATUS_DOWN, T + 60, 250.5), 0);
    ASSERT_EQ(uptime_heartbeat_record(web.c_str(), STATUS_UP, T + 120, 12.3), 0);

    const char *text = uptime_monitors_list_json();
    EXPECT_EQ(text, ue::s_monitors_json);
    EXPECT_EQ(std::string(text), std::string("[") + kWeb + "," + kDb + "]");

    ASSERT_EQ(uptime_monitor_delete(web.c_str()), 0);
    EXPECT_EQ(std::string(uptime_monitors_list_json()), std::string("[") + kDb + "]");
}

TEST_F(MonitorsView, WholeNumbersKeepAFraction) {
    std::string id = add_monitor();
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, T, 100.0), 0);
    EXPECT_NE(std::string(uptime_monitors_list_json()).find(R"("latency_ms":100.0,)"), std::string::npos);
}

// A running engine with no monitors still writes its buffer, while a stopped one returns the
// constant. The texts are equal, so only the pointers tell the two states apart.
TEST_F(MonitorsView, EmptyTableIsTheBufferHoldingAnEmptyList) {
    const char *text = uptime_monitors_list_json();
    EXPECT_EQ(text, ue::s_monitors_json);
    EXPECT_NE(text, ue::EMPTY_JSON_LIST);
    EXPECT_STREQ(text, "[]");
}

// A plain TEST, without the fixture, so that the first call runs before the engine is started.
TEST(MonitorsViewStopped, ConstantEmptyListBeforeStartAndAfterStop) {
    EXPECT_EQ(uptime_monitors_list_json(), ue::EMPTY_JSON_LIST);
    ue_test::TempDir dir;
    ASSERT_EQ(uptime_engine_init(dir.path().c_str()), 0);
    ASSERT_EQ(uptime_monitor_add("m", HTTP, "127.0.0.1", 60, nullptr), 0);
    ASSERT_NE(uptime_monitors_list_json(), ue::EMPTY_JSON_LIST);
    uptime_engine_cleanup();
    const char *text = uptime_monitors_list_json();
    EXPECT_EQ(text, ue::EMPTY_JSON_LIST);
    EXPECT_STREQ(text, "[]");
    EXPECT_NE(std::string(ue::s_monitors_json), "[]");  // the buffer keeps the last list
}

// As unsigned, -1 becomes 4294967295 and fails a "below 4" check that it would pass as signed. The
// number itself is still printed with its sign.
TEST_F(MonitorsView, TypeNamesWithTheCodeComparedAsUnsigned) {
    const struct {
        int32_t type;
        const char *member;
    } cases[] = {
        {0, R"("type":0,"type_name":"HTTP",)"},
        {1, R"("type":1,"type_name":"TCP_PORT",)"},
        {2, R"("type":2,"type_name":"DNS",)"},
        {3, R"("type":3,"type_name":"PING",)"},
        {7, R"("type":7,"type_name":"UNKNOWN",)"},
        {-1, R"("type":-1,"type_name":"UNKNOWN",)"},
        {4, R"("type":4,"type_name":"UNKNOWN",)"},
        {INT32_MIN, R"("type":-2147483648,"type_name":"UNKNOWN",)"},
    };
    for (const auto &c : cases) add_monitor("m", c.type);
    const std::string text = uptime_monitors_list_json();
    for (const auto &c : cases) EXPECT_NE(text.find(c.member), std::string::npos) << c.type << " in " << text;
}

TEST_F(MonitorsView, StringsAreEscapedAndUtf8KeptAsItIs) {
    // The slash ends the hex escape: in "\x01e" the e would be read as another hex digit. It also
    // shows that a slash is written without a backslash.
    add_monitor("a\"b\\c\nd\x01/e", HTTP, "Z\xC3\xBCrich \xE2\x9C\x93");
    const std::string text = uptime_monitors_list_json();
    EXPECT_NE(text.find(R"("name":"a\"b\\c\nd\u0001/e",)"), std::string::npos) << text;
    EXPECT_NE(text.find("\"target\":\"Z\xC3\xBCrich \xE2\x9C\x93\","), std::string::npos) << text;
}

TEST_F(MonitorsView, InvalidUtf8AnywhereEmptiesTheWholeList) {
    for (bool in_name : {true, false}) {
        SCOPED_TRACE(in_name ? "name" : "target");
        std::string first = add_monitor("first");
        std::string bad = add_monitor("second");
        std::string third = add_monitor("third");
        // The first two bytes of a three-byte character, with the string ending before the third.
        edit_monitor(bad, [&](ue::Monitor &m) { std::strcpy(in_name ? m.name : m.target, "ok\xE2\x9C"); });
        const char *text = uptime_monitors_list_json();
        EXPECT_EQ(text, ue::s_monitors_json);
        EXPECT_STREQ(text, "[]");

        // One bad text empties the list only while its monitor is in the table; the neighbours
        // come back unharmed once it is deleted.
        ASSERT_EQ(uptime_monitor_delete(bad.c_str()), 0);
        const std::string fixed = uptime_monitors_list_json();
        EXPECT_NE(fixed.find(R"("name":"first")"), std::string::npos);
        EXPECT_NE(fixed.find(R"("name":"third")"), std::string::npos);
        // Clears the table so that the second round, with the bad text in the target, starts from
        // nothing.
        ASSERT_EQ(uptime_monitor_delete(first.c_str()), 0);
        ASSERT_EQ(uptime_monitor_delete(third.c_str()), 0);
    }
}

TEST_F(MonitorsView, NonFiniteLastLatencyEmptiesTheWholeList) {
    std::string good = add_monitor("good");
    std::string bad = add_monitor("bad");
    for (double latency : {NAN, INFINITY, -INFINITY}) {
        ASSERT_EQ(uptime_heartbeat_record(bad.c_str(), STATUS_UP, T, latency), 0);
        EXPECT_STREQ(uptime_monitors_list_json(), "[]") << latency;
        // The newer result replaces the bad latency, so the list comes back, and the next round
        // starts from a good state. The same 1e300 empties the heartbeats view, where it is stored
        // as a float.
        ASSERT_EQ(uptime_heartbeat_record(bad.c_str(), STATUS_UP, T, 1e300), 0);  // finite as a double
        EXPECT_NE(std::string(uptime_monitors_list_json()).find(R"("name":"good")"), std::string::npos);
    }
}

// A full table of monitors whose ids and targets are control characters,
// each written as the 6 bytes \u00XX, with the names then filled until the
// text has exactly the length wanted.
class MonitorsViewCut : public EngineTest {
protected:
    // Writes the entries directly and sets the count, so every slot is in use without any add
    // call. Each memset stops one byte short of the field, leaving the last byte, which must
    // already be zero, to end the string.
    void fill_table() {
        ue::EngineLock lock;
        for (int i = 0; i < ue::MAX_MONITORS; i++) {
            ue::Monitor &m = ue::s_monitors[i];
            std::memset(m.id, 0x01, ue::ID_SIZE - 1);
            std::memset(m.target, 0x03, ue::TARGET_SIZE - 1);
        }
        ue::s_monitor_count = ue::MAX_MONITORS;
    }
    // Grows the text by `bytes`: names of control characters (6 bytes of
    // text each) and then letters (1 byte each), 127 to a name.
    void grow_names_by(std::size_t bytes) {
        // For 20 bytes this gives three control characters, 18 bytes of text, and two letters for
        // the remaining 2. The growth is exact only if the names were empty before, because the
        // copy below replaces them.
        std::string fill(bytes / 6, '\x02');
        fill.append(bytes % 6, 'a');
        // The names together must have room for the whole fill; past that, the loop would index
        // beyond the table.
        ASSERT_LE(fill.size(), ue::MAX_MONITORS * (ue::NAME_SIZE - 1));
        ue::EngineLock lock;
        // Each name takes the next 127 characters, and copy_text cuts at the field's size: a fill
        // of 300 spreads as 127, 127 and 46.
        for (std::size_t i = 0; i * (ue::NAME_SIZE - 1) < fill.size(); i++)
            ue::copy_text(ue::s_monitors[i].name, ue::NAME_SIZE, fill.c_str() + i * (ue::NAME_SIZE - 1));
    }
    // The inner block gives the lock back before the base TearDown runs.
    void TearDown() override {
        {
            ue::EngineLock lock;
            ue::s_monitor_count = 0;  // nothing of this table is worth saving
        }
        EngineTest::TearDown();
    }
};

TEST_F(MonitorsViewCut, TextOf524287BytesIsWholeAndOneMoreIsCut) {
    fill_table();
    // The starting length is measured, not computed, so the test need not know how many bytes the
    // other members take. It must be below the target, or the unsigned subtraction in the next
    // step would wrap.
    const std::size_t base = std::strlen(uptime_monitors_list_json());
    ASSERT_LT(base, ue::JSON_BUFFER_SIZE - 1);
    grow_names_by(ue::JSON_BUFFER_SIZE - 1 - base);

    const std::string whole = uptime_monitors_list_json();
    ASSERT_EQ(whole.size(), ue::JSON_BUFFER_SIZE - 1);
    // These 19 bytes are 8 up to the id's opening quote, one whole 6-byte escape and 5 bytes of
    // the next, which confirms that control characters take six bytes each.
    EXPECT_EQ(whole.substr(0, 19), R"([{"id":"\u0001\u000)");
    EXPECT_EQ(whole.substr(whole.size() - 2), "}]");

    // All entries share this id of \x01 bytes, so it can be written out here instead of being kept
    // from an add.
    edit_monitor(std::string(ue::ID_SIZE - 1, '\x01'),
                 [](ue::Monitor &m) { m.interval_sec = 10; });  // "0" -> "10"
    const std::string cut = uptime_monitors_list_json();
    // The length stays the same although the full text has grown, since the last byte of the
    // buffer is needed for the terminator.
    ASSERT_EQ(cut.size(), ue::JSON_BUFFER_SIZE - 1);
    EXPECT_EQ(cut.back(), '}');  // the closing bracket fell past the cut
}

}  // namespace
