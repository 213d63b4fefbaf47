// The reasons file beside each heartbeat file: kept through restarts,
// updated in place after a check, and, when it is missing, damaged or out
// of step with the heartbeats, read as "unknown" without touching them.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/monitor_table.h"
#include "storage/storage.h"
#include "storage_support.h"

namespace {

using namespace ue_test;

class ReasonsFile : public EngineTest {
protected:
    std::string reasons_path(const std::string &id) const { return dir_.file("data/" + id + "/reasons.dat"); }
    static std::string detail(const std::string &id) {
        return uptime_get_heartbeats_detail_json(id.c_str(), 0);
    }
};

// A heartbeat of the detail view, as the view writes it.
std::string beat(int64_t time, int status, const std::string &reason, const std::string &text) {
    return "{\"time\":" + std::to_string(time) + ",\"status\":" + std::to_string(status) +
           ",\"latency_ms\":1.5,\"reason\":\"" + reason + "\",\"reason_text\":\"" + text + "\"}";
}

TEST_F(ReasonsFile, ReasonsSurviveARestartAndACheckUpdatesTheFileInPlace) {
    const std::string id = add_monitor("m", 99, "x");
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 1700000000, 1.5), 0);
    ASSERT_EQ(
        uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000060, 1.5, REASON_HTTP_STATUS, nullptr),
        0);
    ASSERT_EQ(uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000120, 1.5, REASON_TLS_ERROR,
                                             "certificate has expired"),
              0);
    const std::string expected = "[" + beat(1700000000, 1, "recorded", "recorded by the host") + "," +
                                 beat(1700000060, 0, "http_status", "HTTP 0") + "," +
                                 beat(1700000120, 0, "tls_error", "certificate has expired") + "]";
    EXPECT_EQ(detail(id), expected);
    restart();
    EXPECT_EQ(detail(id), expected);
    EXPECT_EQ(read_file(reasons_path(id)).size(), 66584u);

    // The first check after a start writes the file whole, the next ones in place.
    ASSERT_EQ(uptime_check_now(id.c_str(), nullptr, nullptr), 0);
    struct stat before {};
    ASSERT_EQ(stat(reasons_path(id).c_str(), &before), 0);
    int32_t reason = -1;
    char text[UPTIME_REASON_TEXT_SIZE] = "untouched";
    ASSERT_EQ(uptime_check_now_reason(id.c_str(), nullptr, nullptr, &reason, text), 0);
    EXPECT_EQ(reason, REASON_OTHER);
    EXPECT_STREQ(text, "no probe for this type");
    struct stat after {};
    ASSERT_EQ(stat(reasons_path(id).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // ...and the bytes in place are those a whole write gives.
    const std::string in_place = read_file(reasons_path(id));
    {
        ue::EngineLock lock;
        ue::save_monitor_dat(ue::s_monitors[ue::find_monitor(id.c_str())]);
    }
    EXPECT_EQ(read_file(reasons_path(id)), in_place);
    const std::string now = detail(id);
    restart();
    EXPECT_EQ(detail(id), now);
}

TEST_F(ReasonsFile, AMissingOrDamagedFileMeansUnknownAndKeepsTheHeartbeats) {
    const std::string id = add_monitor("m", 99, "x");
    ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 1700000000, 1.5), 0);
    ASSERT_EQ(uptime_save_state(), 0);
    const std::string old_view = uptime_get_heartbeats_json(id.c_str(), 0);
    const std::string good = read_file(reasons_path(id));
    std::string other_layout = good;
    other_layout[8] = 2;  // another version
    const struct {
        const char *name;
        std::string bytes;  // the file's content; "" removes it
        bool set_aside;
    } cases[] = {
        {"missing, as a directory written before reasons were kept", "", false},
        {"empty", std::string(), true},
        {"short header", good.substr(0, 20), true},
        {"foreign magic", "VLUPTIME" + good.substr(8), true},
        {"another layout", other_layout, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uptime_engine_cleanup();
        std::filesystem::remove_all(dir_.file("data/" + id));
        std::filesystem::create_directories(dir_.file("data/" + id));
        // The heartbeat file as it was; the reasons file as the case has it.
        ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 1700000000, 1.5), 0);
        uptime_engine_cleanup();
        std::filesystem::remove(reasons_path(id));
        if (c.set_aside || !c.bytes.empty()) write_file(reasons_path(id), c.bytes);
        ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
        EXPECT_EQ(uptime_get_heartbeats_json(id.c_str(), 0), old_view);
        EXPECT_EQ(detail(id), "[" + beat(1700000000, 1, "unknown", "reason not known") + "]");
        EXPECT_EQ(set_aside(dir_.file("data/" + id), "reasons.dat").size(), c.set_aside ? 1u : 0u);
        // The next check gives its own result a reason and keeps the older unknown.
        ASSERT_EQ(uptime_check_now(id.c_str(), nullptr, nullptr), 0);
        const std::string after_check = detail(id);
        restart();
        EXPECT_EQ(detail(id), after_check);
        EXPECT_NE(after_check.find("\"reason\":\"unknown\""), std::string::npos);
        EXPECT_NE(after_check.find("\"reason\":\"other\""), std::string::npos);
    }
}

TEST_F(ReasonsFile, AnEntryOfAnotherHeartbeatIsUnknown) {
    const std::string id = add_monitor("m", 99, "x");
    ASSERT_EQ(
        uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000000, 1.5, REASON_TIMEOUT, nullptr), 0);
    ASSERT_EQ(
        uptime_heartbeat_record_reason(id.c_str(), STATUS_DOWN, 1700000060, 1.5, REASON_TIMEOUT, nullptr), 0);
    uptime_engine_cleanup();
    // The second slot now holds another heartbeat than the one its reason
    // was written for: another time, then another status.
    const std::string original = read_file(dat_path(dir_, id));
    for (const auto &[time, status] : {std::pair<int64_t, uint8_t>{1700000120, 0}, {1700000060, 1}}) {
        std::string bytes = original;
        put_heartbeat(bytes, 1, time, status, 1.5f);
        write_file(dat_path(dir_, id), bytes);
        ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
        EXPECT_EQ(detail(id), "[" + beat(1700000000, 0, "timeout", "no answer within 5 s") + "," +
                                  beat(time, status, "unknown", "reason not known") + "]");
        EXPECT_EQ(set_aside(dir_.file("data/" + id), "reasons.dat").size(), 0u);
        uptime_engine_cleanup();
    }
}

}  // namespace
