// The heartbeats view: exact text, the constant versus the buffer, the limit,
// the wrapped ring, and a non-finite latency emptying the list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/state.h"
#include "support/fixtures.h"
#include "uptime_engine.h"
#include "views/view_support.h"
#include "views/views.h"

namespace {

using ue_test::EngineTest;

// Base time of the heartbeats here. A fixed value lets the tests spell out whole texts, and a
// heartbeat's offset from it tells which one it is.
constexpr int64_t T = 1700000000;

// The text of heartbeats with times first..last, status 1 and a whole latency
// equal to the time's offset from T, as record_ints writes them.
std::string expected_ints(int first, int last) {
    std::string text = "[";
    // Both ends are included: expected_ints(3, 4) gives two heartbeats, with latencies 3.0 and
    // 4.0.
    for (int i = first; i <= last; i++) {
        if (i > first) text += ',';
        text += "{\"time\":" + std::to_string(T + i) + ",\"status\":1,\"latency_ms\":" + std::to_string(i) +
                ".0}";
    }
    return text + "]";
}

class HeartbeatsView : public EngineTest {
protected:
    // Times and latencies both count up from 0, so each heartbeat can be told apart in the text.
    // The latencies are stored as floats, which hold whole numbers of this size exactly, so they
    // print as "7.0" with no rounding digits. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void record_ints(const std::string &id, int count) {
        for (int i = 0; i < count; i++) ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 1, T + i, i), 0);
    }
};

TEST_F(HeartbeatsView, ExactTextOldestFirst) {
    std::string id = add_monitor();
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, T, 12.3), 0);
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_DOWN, T + 60, 250.5), 0);
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), -1, T + 120, 100.0), 0);  // status byte 255
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 0x102, -1, 0.0), 0);      // status byte 2

    const char *text = uptime_get_heartbeats_json(id.c_str(), 0);
    EXPECT_EQ(text, ue::s_heartbeats_json);
    // The ring keeps latencies as floats: 12.3 has no exact float and shows its nearest one
    // widened to a double, while 250.5 is exact and prints unchanged.
    EXPECT_STREQ(text, R"([{"time":1700000000,"status":1,"latency_ms":12.300000190734863},)"
                       R"({"time":1700000060,"status":0,"latency_ms":250.5},)"
                       R"({"time":1700000120,"status":255,"latency_ms":100.0},)"
                       R"({"time":-1,"status":2,"latency_ms":0.0}])");
}

TEST_F(HeartbeatsView, ConstantEmptyListWhenThereIsNothingToBuild) {
    std::string with_none = add_monitor();
    std::string with_one = add_monitor();
    record_ints(with_one, 1);
    const struct {
        const char *what;
        const char *id;
    } cases[] = {
        {"null id", nullptr},
        {"unknown id", "00000000-0000-4000-8000-000000000000"},
        {"no heartbeat", with_none.c_str()},
    };
    for (const auto &c : cases) {
        // The marker shows that these cases return the constant without writing to the buffer.
        // Comparing the text alone could not tell, since both places can hold "[]".
        std::strcpy(ue::s_heartbeats_json, "untouched");
        const char *text = uptime_get_heartbeats_json(c.id, 0);
        EXPECT_EQ(text, ue::EMPTY_JSON_LIST) << c.what;
        EXPECT_STREQ(text, "[]") << c.what;
        EXPECT_STREQ(ue::s_heartbeats_json, "untouched") << c.what;
    }

    uptime_engine_cleanup();
    // This monitor has a heartbeat, so only the stopped engine can account for the empty list.
    EXPECT_EQ(uptime_get_heartbeats_json(with_one.c_str(), 0), ue::EMPTY_JSON_LIST);
}

TEST_F(HeartbeatsView, LimitSelectsTheNewest) {
    std::string id = add_monitor();
    record_ints(id, 5);
    const struct {
        int32_t limit;
        // `first` is the offset of the oldest heartbeat expected out of 0 to 4. Zero, a negative
        // limit or one of at least 5 gives all of them; otherwise it is 5 less the limit, so limit
        // 3 starts at 2.
        int first;
    } cases[] = {{0, 0}, {-1, 0}, {INT32_MIN, 0}, {6, 0}, {INT32_MAX, 0}, {5, 0}, {4, 1}, {3, 2}, {1, 4}};
    for (const auto &c : cases)
        EXPECT_EQ(std::string(uptime_get_heartbeats_json(id.c_str(), c.limit)), expected_ints(c.first, 4))
            << "limit " << c.limit;
}

TEST_F(HeartbeatsView, WrappedRingRunsFromTheOldestSurvivorToTheNewest) {
    std::string id = add_monitor();
    // Ten more than the ring holds: the last ten overwrite slots 0 to 9, so offsets 0 to 9 are
    // lost and the head, the next slot to write, stands at 10. That slot now holds the oldest
    // survivor.
    record_ints(id, ue::HEARTBEAT_CAPACITY + 10);
    ue_test::edit_monitor(id, [](ue::Monitor &m) { ASSERT_EQ(m.hb_head, 10); });
    EXPECT_EQ(std::string(uptime_get_heartbeats_json(id.c_str(), 0)),
              expected_ints(10, ue::HEARTBEAT_CAPACITY + 9));
    // Across the wrap: slots 4094, 4095, 0 .. 9.
    EXPECT_EQ(std::string(uptime_get_heartbeats_json(id.c_str(), 12)),
              expected_ints(ue::HEARTBEAT_CAPACITY - 2, ue::HEARTBEAT_CAPACITY + 9));
}

TEST_F(HeartbeatsView, NonFiniteLatencyEmptiesTheWholeList) {
    std::string id = add_monitor();
    // 1e300 is finite as a double but infinite once stored as a float.
    for (double latency : {double(NAN), double(INFINITY), -double(INFINITY), 1e300}) {
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 1, T, latency), 0);
        // A good heartbeat follows the bad one, so the bad one is not the newest: it empties the
        // full list but stays out of the view limited to 1.
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), 1, T + 1, 1.0), 0);
        const char *text = uptime_get_heartbeats_json(id.c_str(), 0);
        // The failed write leaves "[]" in the buffer itself, so the pointer is the buffer's and
        // not the constant's.
        EXPECT_EQ(text, ue::s_heartbeats_json) << latency;
        EXPECT_STREQ(text, "[]") << latency;
        // The newest alone is fine.
        EXPECT_STREQ(uptime_get_heartbeats_json(id.c_str(), 1),
                     R"([{"time":1700000001,"status":1,"latency_ms":1.0}])");
    }
}

}  // namespace
