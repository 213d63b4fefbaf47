// Start, stop, the webhook URL setting, and the error convention in every state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/state.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using ue_test::EngineTest;
using ue_test::TempDir;

// Takes the engine through its stopped, started and restarted states and checks both the result
// and the last error text. Rows of this struct pair a call with the message it must leave; two
// tests run the same loop over such rows, one on a stopped engine and one on a running engine with
// null or unknown arguments. The engine's state is shared by the whole process, so a test that
// starts it directly also stops it, and a setting that outlives a stop has to be cleared by hand.
struct StoppedCall {
    const char *label;
    std::function<int()> call;
    const char *message;
};

// Every int-returning call fails while stopped with the first message of its row.
TEST(Stopped, EveryCallFailsWithItsMessageAndValueCallsFallBack) {
    TempDir dir;
    ASSERT_EQ(uptime_engine_init(dir.path().c_str()), 0);
    uptime_engine_cleanup();
    uptime_engine_cleanup();  // a second stop does nothing

    // The add row passes arguments that a running engine accepts, so the stopped state is the one
    // reason left for its failure. The id "x" names no monitor, yet the expected text is not
    // "Monitor not found": the state is checked before the id is looked up.
    const StoppedCall calls[] = {
        {"add", [] { return uptime_monitor_add("n", 0, "t", 60, nullptr); }, "Engine not initialized"},
        {"delete", [] { return uptime_monitor_delete("x"); }, "Engine not initialized or null monitor_id"},
        {"record", [] { return uptime_heartbeat_record("x", 1, 1, 1.0); },
         "Engine not initialized or null monitor_id"},
        {"webhook", [] { return uptime_set_webhook_url("http://127.0.0.1/"); }, "Engine not initialized"},
        {"save", [] { return uptime_save_state(); }, "Engine not initialized"},
    };
    for (const auto &c : calls) {
        // Successful calls leave the last error alone and neighbouring rows expect the same text,
        // so without this reset a call that failed without a message would pass on the text of the
        // row before.
        ue::set_last_error("");
        EXPECT_EQ(c.call(), -1) << c.label;
        EXPECT_STREQ(uptime_last_error(), c.message) << c.label;
    }
    EXPECT_EQ(uptime_get_percent_90d("x"), 100.0);
}

TEST_F(EngineTest, NullArgumentsGetTheirMessages) {
    const StoppedCall calls[] = {
        {"add null name", [] { return uptime_monitor_add(nullptr, 0, "t", 60, nullptr); },
         "Invalid name or target"},
        {"add null target", [] { return uptime_monitor_add("n", 0, nullptr, 60, nullptr); },
         "Invalid name or target"},
        {"delete null", [] { return uptime_monitor_delete(nullptr); },
         "Engine not initialized or null monitor_id"},
        {"record null", [] { return uptime_heartbeat_record(nullptr, 1, 1, 1.0); },
         "Engine not initialized or null monitor_id"},
        {"delete unknown", [] { return uptime_monitor_delete("nope"); }, "Monitor not found"},
        {"record unknown", [] { return uptime_heartbeat_record("nope", 1, 1, 1.0); }, "Monitor not found"},
    };
    for (const auto &c : calls) {
        ue::set_last_error("");
        EXPECT_EQ(c.call(), -1) << c.label;
        EXPECT_STREQ(uptime_last_error(), c.message) << c.label;
    }
    EXPECT_EQ(ue::s_monitor_count, 0);
    EXPECT_EQ(uptime_get_percent_90d(nullptr), 100.0);
}

// The failing delete comes first so that its text has three successful calls to outlive: an add, a
// save and a webhook change.
TEST_F(EngineTest, LastErrorSurvivesSuccessesAndIsEmptiedByTheNextStart) {
    EXPECT_EQ(uptime_monitor_delete("nope"), -1);
    add_monitor();
    EXPECT_EQ(uptime_save_state(), 0);
    EXPECT_EQ(uptime_set_webhook_url(""), 0);
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    restart();
    EXPECT_STREQ(uptime_last_error(), "");
}

// The second start reports success although it ignores its argument, so a caller cannot tell from
// the result which directory is in use.
TEST_F(EngineTest, SecondStartKeepsTheFirstDirectoryAndTable) {
    std::string id = add_monitor();
    TempDir other;
    EXPECT_EQ(uptime_engine_init(other.path().c_str()), 0);
    EXPECT_STREQ(ue::s_storage_dir, dir_.path().c_str());
    EXPECT_EQ(ue::s_monitor_count, 1);
    EXPECT_STREQ(ue::s_monitors[0].id, id.c_str());
}

TEST(Start, NullOrEmptyDirectoryMeansTheWorkingDirectory) {
    // The cast gives both list elements the type const char *; a bare nullptr beside "" would
    // leave the list's element type undeducible.
    for (const char *arg : {static_cast<const char *>(nullptr), ""}) {
        TempDir dir;
        char previous[4096];
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        EXPECT_EQ(uptime_engine_init(arg), 0);
        EXPECT_STREQ(ue::s_storage_dir, ".");
        uptime_engine_cleanup();
        // Goes back while dir is still in scope, so the process does not stand in the temporary
        // directory when that object ends, and the next round reads a valid previous directory.
        ASSERT_EQ(chdir(previous), 0);
    }
}

TEST_F(EngineTest, WebhookUrlIsCutAndNullOrEmptyClearsIt) {
    // The prefix has 17 bytes, so the text has 2017; 1023 of them are kept, which with the closing
    // NUL makes 1024.
    std::string long_url = "http://127.0.0.1/" + std::string(2000, 'a');
    EXPECT_EQ(uptime_set_webhook_url(long_url.c_str()), 0);
    EXPECT_EQ(std::strlen(ue::s_webhook_url), 1023u);
    EXPECT_EQ(std::string(ue::s_webhook_url), long_url.substr(0, 1023));
    EXPECT_EQ(uptime_set_webhook_url(nullptr), 0);
    EXPECT_STREQ(ue::s_webhook_url, "");
    EXPECT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/hook"), 0);
    EXPECT_EQ(uptime_set_webhook_url(""), 0);
    EXPECT_STREQ(ue::s_webhook_url, "");
}

TEST_F(EngineTest, WebhookUrlCarriesOverIntoTheNextRun) {
    EXPECT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/hook"), 0);
    uptime_engine_cleanup();
    TempDir other;
    ASSERT_EQ(uptime_engine_init(other.path().c_str()), 0);
    EXPECT_STREQ(ue::s_webhook_url, "http://127.0.0.1:9/hook");
    EXPECT_EQ(ue::s_monitor_count, 0);
    // The URL outlives a stop, so it is cleared here or later tests in the same process would
    // start with it.
    uptime_set_webhook_url(nullptr);
}

}  // namespace
