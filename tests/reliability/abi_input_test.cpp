// Bad input at the C interface, through the shared library's exported
// symbols: null for every pointer, 1 MB texts, invalid UTF-8, NaN and
// infinite latencies, and the extremes of every integer argument. Each call
// gives its documented result, and the monitors it was not aimed at stay as
// they were.
#include <gtest/gtest.h>
#include <unistd.h>
#include <yyjson.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "uptime_engine.h"

namespace {

namespace fs = std::filesystem;

constexpr char NOT_INITIALIZED_OR_NULL_ID[] = "Engine not initialized or null monitor_id";
constexpr char NOT_FOUND[] = "Monitor not found";
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A JSON view read into a document, freed with the object.
class Json {
public:
    explicit Json(const std::string &text)
        : doc_(yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG)) {}
    ~Json() { yyjson_doc_free(doc_); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    long size() const { return doc_ ? static_cast<long>(yyjson_arr_size(yyjson_doc_get_root(doc_))) : -1; }
    yyjson_val *at(long i) const {
        return yyjson_arr_get(yyjson_doc_get_root(doc_), static_cast<std::size_t>(i));
    }
    // The list entry of the monitor with this id, or null.
    yyjson_val *monitor(const std::string &id) const {
        for (long i = 0; i < size(); i++)
            if (id == yyjson_get_str(yyjson_obj_get(at(i), "id"))) return at(i);
        return nullptr;
    }

private:
    yyjson_doc *doc_;
};

int64_t member_int(yyjson_val *obj, const char *key) {
    return yyjson_get_sint(yyjson_obj_get(obj, key));
}
std::string member_str(yyjson_val *obj, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
    return s ? s : "";
}

class AbiInput : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "uptime-abi-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(uptime_engine_init(dir_.c_str()), 0);
        alpha_ = add("alpha", 99, "a");
        beta_ = add("beta", TCP_PORT, "127.0.0.1:1");
        ASSERT_EQ(uptime_heartbeat_record(alpha_.c_str(), STATUS_UP, 1700000000, 1.5), 0);
        list_before_ = uptime_monitors_list_json();
        alpha_beats_ = uptime_get_heartbeats_json(alpha_.c_str(), 0);
    }
    void TearDown() override {
        uptime_engine_cleanup();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string add(const char *name, int32_t type, const char *target, int32_t interval = 60) {
        char id[UPTIME_ID_BUFFER_SIZE] = {};
        EXPECT_EQ(uptime_monitor_add(name, type, target, interval, id), 0) << uptime_last_error();
        return id;
    }
    // The two monitors of SetUp are as they were.
    void expect_table_kept() {
        Json list(uptime_monitors_list_json());
        Json before(list_before_);
        for (const auto &id : {alpha_, beta_}) {
            ASSERT_NE(list.monitor(id), nullptr) << id;
            EXPECT_TRUE(yyjson_equals(list.monitor(id), before.monitor(id))) << id;
        }
        EXPECT_EQ(uptime_get_heartbeats_json(alpha_.c_str(), 0), alpha_beats_);
    }
    void restart() {
        uptime_engine_cleanup();
        ASSERT_EQ(uptime_engine_init(dir_.c_str()), 0);
    }

    fs::path dir_;
    std::string alpha_, beta_, list_before_, alpha_beats_;
};

TEST_F(AbiInput, NullPointersGetTheirDocumentedResults) {
    struct Case {
        const char *call;
        std::function<int()> run;
        int result;
        const char *message;  // null: not examined (success)
    };
    const Case cases[] = {
        {"add, null name", [] { return uptime_monitor_add(nullptr, 0, "t", 60, nullptr); }, -1,
         "Invalid name or target"},
        {"add, null target", [] { return uptime_monitor_add("n", 0, nullptr, 60, nullptr); }, -1,
         "Invalid name or target"},
        {"delete, null id", [] { return uptime_monitor_delete(nullptr); }, -1, NOT_INITIALIZED_OR_NULL_ID},
        {"record, null id", [] { return uptime_heartbeat_record(nullptr, 1, 1, 1.0); }, -1,
         NOT_INITIALIZED_OR_NULL_ID},
        {"check, null id", [] { return uptime_check_now(nullptr, nullptr, nullptr); }, -1,
         NOT_INITIALIZED_OR_NULL_ID},
        {"check, null outputs", [this] { return uptime_check_now(alpha_.c_str(), nullptr, nullptr); }, 0,
         nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.run(), c.result) << c.call;
        if (c.message != nullptr) {
            EXPECT_STREQ(uptime_last_error(), c.message) << c.call;
        }
    }
    EXPECT_EQ(uptime_get_percent_90d(nullptr), 100.0);
    EXPECT_STREQ(uptime_get_heartbeats_json(nullptr, 0), "[]");
    EXPECT_EQ(uptime_set_webhook_url(nullptr), 0);
    EXPECT_EQ(slurp(dir_ / "config.json"), "{\n    \"webhook_url\": \"\"\n}");
    // The check above added alpha's second heartbeat; nothing else changed.
    EXPECT_EQ(Json(uptime_get_heartbeats_json(alpha_.c_str(), 0)).size(), 2);
    alpha_beats_ = uptime_get_heartbeats_json(alpha_.c_str(), 0);
    Json list(uptime_monitors_list_json());
    EXPECT_EQ(list.size(), 2);
    EXPECT_TRUE(yyjson_equals(list.monitor(beta_), Json(list_before_).monitor(beta_)));
    EXPECT_STRNE(uptime_last_error(), "");
}

TEST_F(AbiInput, NullStorageDirectoryMeansTheWorkingDirectory) {
    uptime_engine_cleanup();
    const fs::path cwd = fs::current_path();
    fs::create_directory(dir_ / "cwd");
    fs::current_path(dir_ / "cwd");
    EXPECT_EQ(uptime_engine_init(nullptr), 0);
    EXPECT_TRUE(fs::is_directory("data"));
    EXPECT_STREQ(uptime_monitors_list_json(), "[]");  // not the table of dir_
    uptime_engine_cleanup();
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(dir_ / "cwd" / "monitors.json"));
    ASSERT_EQ(uptime_engine_init(dir_.c_str()), 0);
    expect_table_kept();
}

TEST_F(AbiInput, MegabyteTextsAreCutOrNotFound) {
    const std::string huge(1 << 20, 'x');
    const std::string id = add(huge.c_str(), 99, huge.c_str());
    {
        Json list(uptime_monitors_list_json());
        yyjson_val *m = list.monitor(id);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(member_str(m, "name"), huge.substr(0, 127));
        EXPECT_EQ(member_str(m, "target"), huge.substr(0, 511));
    }
    // A 1 MB id names no monitor, whichever call gets it.
    EXPECT_EQ(uptime_monitor_delete(huge.c_str()), -1);
    EXPECT_STREQ(uptime_last_error(), NOT_FOUND);
    EXPECT_EQ(uptime_heartbeat_record(huge.c_str(), 1, 1, 1.0), -1);
    EXPECT_EQ(uptime_check_now(huge.c_str(), nullptr, nullptr), -1);
    EXPECT_STREQ(uptime_last_error(), NOT_FOUND);
    EXPECT_EQ(uptime_get_percent_90d(huge.c_str()), 100.0);
    EXPECT_STREQ(uptime_get_heartbeats_json(huge.c_str(), 0), "[]");
    // An id with the live id in front is not that id.
    EXPECT_EQ(uptime_monitor_delete((alpha_ + huge).c_str()), -1);

    EXPECT_EQ(uptime_set_webhook_url(huge.c_str()), 0);
    EXPECT_EQ(slurp(dir_ / "config.json"), "{\n    \"webhook_url\": \"" + huge.substr(0, 1023) + "\"\n}");
    expect_table_kept();
    ASSERT_EQ(uptime_monitor_delete(id.c_str()), 0);

    // A 1 MB storage directory is cut to 511 bytes; that path cannot be
    // made here (its last component is too long), and the engine runs all
    // the same, in memory.
    uptime_engine_cleanup();
    const std::string long_dir = (dir_ / huge).string();
    ASSERT_EQ(uptime_engine_init(long_dir.c_str()), 0);
    EXPECT_STREQ(uptime_monitors_list_json(), "[]");
    add("in memory", 99, "t");
    EXPECT_EQ(Json(uptime_monitors_list_json()).size(), 1);
    EXPECT_EQ(uptime_save_state(), 0);
    uptime_engine_cleanup();
    ASSERT_EQ(uptime_engine_init(dir_.c_str()), 0);
    expect_table_kept();
}

TEST_F(AbiInput, InvalidUtf8IsStoredAsGivenAndOnlyBlanksTheList) {
    const char bad_name[] = "bad \xff\xfe name";
    const char bad_target[] = "\xc3(";
    const std::string id = add(bad_name, 99, bad_target);
    // No view can be written with such a text in it: the list says "[]"...
    EXPECT_STREQ(uptime_monitors_list_json(), "[]");
    // ...while everything else works, and the file keeps the bytes.
    EXPECT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 1700000000, 2.0), 0);
    EXPECT_EQ(Json(uptime_get_heartbeats_json(id.c_str(), 0)).size(), 1);
    EXPECT_EQ(uptime_get_heartbeats_json(alpha_.c_str(), 0), alpha_beats_);
    EXPECT_EQ(uptime_save_state(), 0);
    EXPECT_NE(slurp(dir_ / "monitors.json").find(bad_name), std::string::npos);
    restart();
    EXPECT_STREQ(uptime_monitors_list_json(), "[]");
    ASSERT_EQ(uptime_monitor_delete(id.c_str()), 0);  // the id survived the restart
    expect_table_kept();

    // A URL that is not UTF-8 is used, but config.json keeps its last text.
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:1/ok"), 0);
    const std::string config = slurp(dir_ / "config.json");
    EXPECT_EQ(uptime_set_webhook_url("http://127.0.0.1:1/\xff"), 0);
    EXPECT_EQ(slurp(dir_ / "config.json"), config);
}

TEST_F(AbiInput, NonFiniteLatenciesAreKeptAndOnlyBlankTheirViews) {
    for (double latency : {NaN, INF, -INF}) {
        SCOPED_TRACE(latency);
        const std::string id = add("odd latency", 99, "t");
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_UP, 1700000000, latency), 0);
        EXPECT_STREQ(uptime_get_heartbeats_json(id.c_str(), 0), "[]");
        EXPECT_STREQ(uptime_monitors_list_json(), "[]");  // the last latency is in the list
        EXPECT_EQ(uptime_get_percent_90d(id.c_str()), 100.0);
        EXPECT_EQ(uptime_save_state(), 0);
        restart();  // the latency is saved and read back as it was
        EXPECT_STREQ(uptime_monitors_list_json(), "[]");
        // A finite result brings the list back; the ring still holds the odd one.
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), STATUS_DOWN, 1700000060, 3.0), 0);
        EXPECT_EQ(Json(uptime_monitors_list_json()).size(), 3);
        EXPECT_STREQ(uptime_get_heartbeats_json(id.c_str(), 0), "[]");
        EXPECT_EQ(uptime_get_heartbeats_json(id.c_str(), 1),
                  std::string("[{\"time\":1700000060,\"status\":0,\"latency_ms\":3.0}]"));
        EXPECT_EQ(uptime_get_percent_90d(id.c_str()), 50.0);
        expect_table_kept();
        ASSERT_EQ(uptime_monitor_delete(id.c_str()), 0);
    }
}

TEST_F(AbiInput, IntegerExtremesAreStoredAsGiven) {
    // Types outside 0..3 are kept, named UNKNOWN, and checked as down without a probe.
    for (int32_t type : {INT32_MIN, -1, 4, INT32_MAX}) {
        const std::string id = add("type", type, "127.0.0.1:1");
        {
            Json list(uptime_monitors_list_json());
            EXPECT_EQ(member_int(list.monitor(id), "type"), type);
            EXPECT_EQ(member_str(list.monitor(id), "type_name"), "UNKNOWN");
        }
        int32_t status = -1;
        double latency = -1;
        EXPECT_EQ(uptime_check_now(id.c_str(), &status, &latency), 0);
        EXPECT_EQ(status, STATUS_DOWN);
        EXPECT_EQ(latency, 0.0);
        ASSERT_EQ(uptime_monitor_delete(id.c_str()), 0);
    }
    struct IntervalCase {
        int32_t given, stored;
    };
    for (const auto &c :
         {IntervalCase{INT32_MIN, 60}, IntervalCase{0, 60}, IntervalCase{INT32_MAX, INT32_MAX}}) {
        const std::string id = add("interval", 99, "t", c.given);
        EXPECT_EQ(member_int(Json(uptime_monitors_list_json()).monitor(id), "interval_sec"), c.stored);
        ASSERT_EQ(uptime_monitor_delete(id.c_str()), 0);
    }
    // Any status and time is recorded: the list keeps the status, the ring its low byte.
    struct RecordCase {
        int32_t status;
        int64_t time;
        int stored_byte;
    };
    const std::string id = add("extremes", 99, "t");
    for (const auto &c : {RecordCase{INT32_MIN, INT64_MIN, 0}, RecordCase{INT32_MAX, INT64_MAX, 255},
                          RecordCase{-1, -1, 255}, RecordCase{257, 0, 1}}) {
        ASSERT_EQ(uptime_heartbeat_record(id.c_str(), c.status, c.time, 1.0), 0);
        Json list(uptime_monitors_list_json());
        EXPECT_EQ(member_int(list.monitor(id), "status"), c.status);
        EXPECT_EQ(member_int(list.monitor(id), "last_check"), c.time);
        Json last(uptime_get_heartbeats_json(id.c_str(), 1));
        ASSERT_EQ(last.size(), 1);
        EXPECT_EQ(member_int(last.at(0), "time"), c.time);
        EXPECT_EQ(member_int(last.at(0), "status"), c.stored_byte);
        const double p = uptime_get_percent_90d(id.c_str());
        EXPECT_TRUE(p >= 0.0 && p <= 100.0) << p;
    }
    // Limits: 0 or less means all, more than held means all.
    for (int32_t limit : {INT32_MIN, -1, 0, INT32_MAX})
        EXPECT_EQ(Json(uptime_get_heartbeats_json(id.c_str(), limit)).size(), 4) << limit;
    EXPECT_EQ(Json(uptime_get_heartbeats_json(id.c_str(), 1)).size(), 1);

    // All of it survives a restart unchanged.
    const std::string list = uptime_monitors_list_json();
    const std::string beats = uptime_get_heartbeats_json(id.c_str(), 0);
    restart();
    EXPECT_EQ(uptime_monitors_list_json(), list);
    EXPECT_EQ(uptime_get_heartbeats_json(id.c_str(), 0), beats);
    expect_table_kept();
}

TEST_F(AbiInput, StoppedEngineRefusesEveryCallAndKeepsItsFiles) {
    uptime_engine_cleanup();
    const std::string files = slurp(dir_ / "monitors.json");
    EXPECT_EQ(uptime_monitor_add("n", 0, "t", 0, nullptr), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized");
    EXPECT_EQ(uptime_save_state(), -1);
    EXPECT_EQ(uptime_set_webhook_url("http://127.0.0.1:1/"), -1);
    for (const char *id : {static_cast<const char *>(nullptr), alpha_.c_str()}) {
        EXPECT_EQ(uptime_monitor_delete(id), -1);
        EXPECT_EQ(uptime_heartbeat_record(id, 1, 1, 1.0), -1);
        EXPECT_EQ(uptime_check_now(id, nullptr, nullptr), -1);
        EXPECT_STREQ(uptime_last_error(), NOT_INITIALIZED_OR_NULL_ID);
        EXPECT_EQ(uptime_get_percent_90d(id), 100.0);
        EXPECT_STREQ(uptime_get_heartbeats_json(id, 0), "[]");
    }
    EXPECT_STREQ(uptime_monitors_list_json(), "[]");
    uptime_engine_cleanup();  // a second stop does nothing
    EXPECT_EQ(slurp(dir_ / "monitors.json"), files);
    ASSERT_EQ(uptime_engine_init(dir_.c_str()), 0);
    expect_table_kept();
}

}  // namespace
