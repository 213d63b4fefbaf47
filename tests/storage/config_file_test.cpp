// config.json: its exact text, what the loader takes from it, and the URL a
// failed write leaves in memory.
#include <cstring>
#include <string>

#include "core/state.h"
#include "storage/storage.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// The tests put a config.json in place or have the engine write one, then compare the file's bytes
// and the URL in ue::s_webhook_url with what they expect. That global outlives a single engine
// run, so the fixture sets it to a known URL before each test; a load that takes nothing then
// differs from one that clears or replaces it. One test calls the loader directly, while the
// others go through start, the setter and cleanup, as a host program would.
class ConfigFileTest : public StorageTest {
protected:
    // The URL in memory from "an earlier run", which a file may replace.
    void SetUp() override { std::strcpy(ue::s_webhook_url, "http://127.0.0.1:1/previous"); }
};

TEST_F(ConfigFileTest, WrittenTextMatchesTheGoldenFiles) {
    // The fixture's URL must go first: start finds no file and would keep it, and the save would
    // then write it instead of the empty form.
    ue::s_webhook_url[0] = '\0';
    start();
    EXPECT_FALSE(path_exists(dir_.file("config.json"))) << "start writes no config.json";
    ASSERT_EQ(uptime_save_state(), 0);
    EXPECT_EQ(read_file(dir_.file("config.json")), golden("config_empty.json"));
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:8080/hook?a=1&b=\"x\""), 0);
    EXPECT_EQ(read_file(dir_.file("config.json")), golden("config_url.json"));
    // A null URL is accepted and clears the setting, so the file returns to the text it had with
    // no URL.
    ASSERT_EQ(uptime_set_webhook_url(nullptr), 0);
    EXPECT_EQ(read_file(dir_.file("config.json")), golden("config_empty.json"));
}

struct LoadCase {
    const char *label;
    std::string contents;
    std::string expected_url;
};

TEST_F(ConfigFileTest, LoaderTakesOnlyAFirstStringMemberOfStrictJson) {
    const std::string previous = ue::s_webhook_url;
    const std::string long_url(2000, 'u');
    // The text is 1024 bytes long, so a plain cut at 1023 would keep the first byte of the
    // two-byte é and leave broken UTF-8. The loader is expected to drop that byte too and keep
    // 1022.
    const std::string split = std::string(1022, 'a') + "\xc3\xa9";  // é across the 1023-byte cut
    // Only the first webhook_url counts, even when it is unusable: 5 followed by a good string
    // leaves the previous URL.
    const LoadCase cases[] = {
        {"url", R"({"webhook_url": "http://x/1"})", "http://x/1"},
        {"empty string clears", R"({"webhook_url": ""})", ""},
        {"others ignored", R"({"a": 1, "webhook_url": "http://x/2", "b": [1]})", "http://x/2"},
        {"first member wins", R"({"webhook_url": "http://x/3", "webhook_url": "http://x/4"})", "http://x/3"},
        {"first not a string", R"({"webhook_url": 5, "webhook_url": "http://x/5"})", previous},
        {"null value", R"({"webhook_url": null})", previous},
        {"key case", R"({"Webhook_url": "http://x/6"})", previous},
        {"missing member", R"({"url": "http://x/7"})", previous},
        {"array root", R"(["http://x/8"])", previous},
        {"null root", "null", previous},
        {"empty file", "", previous},
        {"truncated", R"({"webhook_url": "http://x/9")", previous},
        {"not JSON", "webhook_url=http://x/10", previous},
        {"trailing comma", R"({"webhook_url": "http://x/11",})", previous},
        {"comment", "{/* c */ \"webhook_url\": \"http://x/12\"}", previous},
        {"byte-order mark", "\xef\xbb\xbf{\"webhook_url\": \"http://x/13\"}", previous},
        {"invalid UTF-8", "{\"webhook_url\": \"http://x/\xff\"}", previous},
        {"NUL ends the copy", R"({"webhook_url": "http://x/14\u0000tail"})", "http://x/14"},
        {"2000 bytes", "{\"webhook_url\": \"" + long_url + "\"}", long_url.substr(0, 1023)},
        {"UTF-8 cut", "{\"webhook_url\": \"" + split + "\"}", split.substr(0, 1022)},
    };
    start();
    // The loop calls the loader and writes the global directly on a started engine, so it holds
    // the engine lock throughout.
    ue::EngineLock lock;
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Without this reset a case would inherit the URL of the one before: after "empty string
        // clears", a refused file would leave "" and not the previous URL.
        std::strcpy(ue::s_webhook_url, previous.c_str());
        put("config.json", c.contents);
        ue::load_config_file();
        EXPECT_EQ(ue::s_webhook_url, c.expected_url);
    }
    std::strcpy(ue::s_webhook_url, previous.c_str());
    std::remove(dir_.file("config.json").c_str());
    ue::load_config_file();
    EXPECT_EQ(ue::s_webhook_url, previous) << "missing file";
}

TEST_F(ConfigFileTest, StartReadsTheFileAndKeepsAnEarlierUrlWithoutOne) {
    put("config.json", R"({"webhook_url": "http://127.0.0.1:2/from-file"})");
    start();
    EXPECT_STREQ(ue::s_webhook_url, "http://127.0.0.1:2/from-file");
    uptime_engine_cleanup();

    TempDir other;  // no config.json: the URL in force stays, and the next write stores it
    ASSERT_EQ(uptime_engine_init(other.path().c_str()), 0);
    EXPECT_STREQ(ue::s_webhook_url, "http://127.0.0.1:2/from-file");
    // No save is called in between, so cleanup itself has to write the config.json read below.
    uptime_engine_cleanup();
    EXPECT_EQ(read_file(other.file("config.json")),
              "{\n    \"webhook_url\": \"http://127.0.0.1:2/from-file\"\n}");
}

TEST_F(ConfigFileTest, UrlThatIsNotUtf8KeepsThePreviousFile) {
    start();
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:3/ok"), 0);
    const std::string before = read_file(dir_.file("config.json"));
    // The setter still returns 0 here: success means that the URL is in force, not that it reached
    // the disk.
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:3/\xff"), 0);
    EXPECT_STREQ(ue::s_webhook_url, "http://127.0.0.1:3/\xff") << "the engine goes on with the URL in memory";
    EXPECT_EQ(read_file(dir_.file("config.json")), before);
    EXPECT_TRUE(temp_files_under(dir_.path()).empty());
}

}  // namespace
