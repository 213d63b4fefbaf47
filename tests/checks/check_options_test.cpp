// Check options: what is refused and with which message, the normalized
// form, and the calls that set, show and keep them.
#include <gtest/gtest.h>

#include <string>

#include "checks/check_options.h"
#include "support/fixtures.h"
#include "support/http_servers.h"
#include "uptime_engine.h"

namespace {

using namespace ue;

// One refused input: the monitor type it is parsed for, the options text, and the message expected
// word for word.
struct Refused {
    int32_t type;
    const char *json;
    const char *message;
};

TEST(CheckOptionsParse, RefusesWithAMessageNamingTheKey) {
    // Values sit at or past the edge of each rule. 65937 is 65536 + 401, so a code cut to 16 bits
    // before its range check would pass as 401. A lone "{" is one byte long, hence the error at
    // byte 1.
    const Refused cases[] = {
        {HTTP, R"({"body_regx": "a"})", R"(unknown option "body_regx")"},
        {DNS, R"({"body_regex": "a"})", R"(option "body_regex" is for HTTP monitors)"},
        {PING, R"({"connect_timeout": 1})", R"(option "connect_timeout" is for HTTP and TCP_PORT monitors)"},
        {HTTP, R"({"expect_status": [700]})", R"("expect_status": 700 is not a status code or range)"},
        {HTTP, R"({"expect_status": [65937]})", R"("expect_status": 65937 is not a status code or range)"},
        {HTTP, R"({"expect_status": [-200]})", R"("expect_status": -200 is not a status code or range)"},
        {HTTP, R"({"expect_status": [200.0]})", R"("expect_status": 200.0 is not a status code or range)"},
        {HTTP, R"({"expect_status": ["299-200"]})",
         R"("expect_status": "299-200" is not a status code or range)"},
        {HTTP, R"({"expect_status": ["2xx"]})", R"("expect_status": "2xx" is not a status code or range)"},
        {HTTP, R"({"expect_status": []})",
         R"("expect_status": is not a list of status codes and ranges (such as ["200-299", 401]))"},
        {HTTP, R"({"body_regex": "(a"})", R"("body_regex": missing ): (a)"},
        {HTTP, R"({"timeout": 0})", R"("timeout": 0 is not a number of seconds above 0 and at most 3600)"},
        {HTTP, R"({"timeout": "5s"})",
         R"("timeout": "5s" is not a number of seconds above 0 and at most 3600)"},
        {HTTP, R"({"max_redirects": 51})", R"("max_redirects": 51 is not a whole number from 0 to 50)"},
        {HTTP, R"({"max_body": 0})", R"("max_body": 0 is not a whole number from 1 to 67108864)"},
        {HTTP, R"({"method": "POST"})", R"("method": "POST" is not "GET" or "HEAD")"},
        {HTTP, R"({"follow_redirects": 1})", R"("follow_redirects": 1 is not true or false)"},
        {HTTP, R"({"body_contains": ""})", R"("body_contains": must not be empty)"},
        {HTTP, R"({"ca_file": "ca.pem"})", R"("ca_file": "ca.pem" is not an absolute path)"},
        {HTTP, R"({"headers": {"Bad Name": "x"}})", R"("headers": "Bad Name" is not a header name)"},
        {HTTP, R"({"headers": {"X-Token": "a\r\nHost: evil"}})",
         R"("headers": the value of "X-Token" holds a line break or NUL, or is over 8192 bytes)"},
        {HTTP, R"({"headers": {"X-A": "1", "x-a": "2"}})", R"("headers": "x-a" is given twice)"},
        {HTTP, R"({"timeout": 1, "timeout": 2})", R"(option "timeout" is given twice)"},
        {HTTP, R"({"method": "HEAD", "body_lacks": "x"})",
         R"("body_lacks" needs a body, which "method": "HEAD" does not read)"},
        {HTTP, "[1]", "options are not a JSON object"},
        {HTTP, "{", "options are not JSON: unexpected end of data at byte 1"},
    };
    for (const Refused &c : cases) {
        // Every case fails on the same few lines, so the trace adds the JSON text that tells them
        // apart.
        SCOPED_TRACE(c.json);
        // Fresh for each case, so a message or result left by an earlier one cannot satisfy the
        // checks below.
        OptionsRef result;
        std::string message;
        EXPECT_FALSE(parse_check_options(c.json, c.type, false, result, message));
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(result, nullptr);
    }
}

// The input names headers first and timeout third, yet timeout comes out first and headers after
// body_regex: the order is the parser's own, so equal options give equal text however the host
// wrote them.
TEST(CheckOptionsParse, NormalizesInTableOrderAndMasksHeaderValues) {
    OptionsRef result;
    std::string message;
    ASSERT_TRUE(parse_check_options(
        R"({"headers": {"Authorization": "Bearer t0ken"}, "expect_status": ["401", "200-299", 503],
            "timeout": 2.0, "max_latency": 0.25, "body_regex": "ok\\d"})",
        HTTP, false, result, message))
        << message;
    ASSERT_NE(result, nullptr);
    // Values are normalized too: "401" turns into the number 401 and 2.0 into 2, while a range
    // stays a string and the list keeps its order.
    EXPECT_EQ(result->clear_json, R"({"timeout":2,"expect_status":[401,"200-299",503],"body_regex":"ok\\d",)"
                                  R"("headers":{"Authorization":"Bearer t0ken"},"max_latency":0.25})");
    // Differs from the clear form only in the header's value; the header's name stays readable.
    EXPECT_EQ(result->masked_json, R"({"timeout":2,"expect_status":[401,"200-299",503],"body_regex":"ok\\d",)"
                                   R"("headers":{"Authorization":"<secret>"},"max_latency":0.25})");
    // An empty error together with a parsed form marks options that a check can use; options kept
    // from a bad file carry an error instead.
    EXPECT_TRUE(result->error.empty());
    ASSERT_NE(result->parsed, nullptr);
    EXPECT_NE(result->parsed->http.body_pattern, nullptr);

    // Null, empty text and an object without keys all mean "no options". That is a success with a
    // null result, not an object that happens to be empty.
    for (const char *none : {static_cast<const char *>(nullptr), "", "{}", " { } "}) {
        // Starts from a real reference, so the null seen afterwards was set by the call and not
        // merely left there.
        OptionsRef cleared = result;
        ASSERT_TRUE(parse_check_options(none, HTTP, false, cleared, message));
        EXPECT_EQ(cleared, nullptr);
    }
}

TEST(CheckOptionsParse, ATypeChangeKeepsOnlyTheKeysOfTheNewType) {
    OptionsRef http;
    std::string message;
    ASSERT_TRUE(parse_check_options(R"({"timeout": 3, "connect_timeout": 1, "body_contains": "x"})", HTTP,
                                    false, http, message));
    // From the same HTTP options, TCP_PORT drops body_contains and PING drops connect_timeout as
    // well, in line with the types named in the refusal messages.
    EXPECT_EQ(options_for_type(http, TCP_PORT)->clear_json, R"({"timeout":3,"connect_timeout":1})");
    EXPECT_EQ(options_for_type(http, PING)->clear_json, R"({"timeout":3})");
    OptionsRef body_only;
    ASSERT_TRUE(parse_check_options(R"({"body_contains": "x"})", HTTP, false, body_only, message));
    // When no key survives the change the result is null, the same as for a monitor that never had
    // options.
    EXPECT_EQ(options_for_type(body_only, DNS), nullptr);
}

class OptionsCalls : public ue_test::EngineTest {
protected:
    // Returns what the call left in the buffer: empty after success, the parser's message after a
    // refusal, and still "untouched" if the call failed before it got as far as the options.
    std::string set(const std::string &id, const char *json, int expected_rc = 0) {
        char message[UPTIME_OPTIONS_MESSAGE_SIZE] = "untouched";
        EXPECT_EQ(uptime_monitor_set_options(id.c_str(), json, message), expected_rc) << json;
        return message;
    }
    // Reads the file from disk, so comparisons see the bytes a restart would load.
    std::string monitors_file() { return ue_test::read_file(dir_.file("monitors.json")); }
};

TEST_F(OptionsCalls, SetShowAndKeepAcrossARestart) {
    const std::string id = add_monitor("web", HTTP, "http://127.0.0.1:1/");
    const std::string plain = add_monitor("plain", TCP_PORT, "127.0.0.1:1");
    // Taken before options are set, to show later that clearing them leaves no trace in the file.
    const std::string before = monitors_file();
    EXPECT_EQ(set(id, R"({"headers": {"X-Key": "s3cret"}, "timeout": 1.5})"), "");

    // The last argument picks the form: 0 gives masked header values, 1 gives the clear ones.
    EXPECT_STREQ(uptime_get_monitor_options_json(id.c_str(), 0),
                 R"({"timeout":1.5,"headers":{"X-Key":"<secret>"}})");
    EXPECT_STREQ(uptime_get_monitor_options_json(id.c_str(), 1),
                 R"({"timeout":1.5,"headers":{"X-Key":"s3cret"}})");
    // A monitor without options and an unknown id both answer "{}", so a caller cannot tell them
    // apart by this call.
    EXPECT_STREQ(uptime_get_monitor_options_json(plain.c_str(), 1), "{}");
    EXPECT_STREQ(uptime_get_monitor_options_json("nope", 1), "{}");
    const std::string view = uptime_get_monitor_json(id.c_str());
    EXPECT_NE(
        view.find(
            R"("reason_text":"no result yet","options":{"timeout":1.5,"headers":{"X-Key":"<secret>"}}})"),
        std::string::npos)
        << view;
    // Searches the whole view, not just its options member, so the secret may not turn up anywhere
    // else in it either.
    EXPECT_EQ(view.find("s3cret"), std::string::npos);
    // Without options the member is left out altogether, not shown as an empty object.
    EXPECT_EQ(std::string(uptime_get_monitor_json(plain.c_str())).find("options"), std::string::npos);

    // The file gains the member for that monitor only; clearing gives back
    // the very bytes of before.
    const std::string with = monitors_file();
    EXPECT_NE(with.find("\"options\""), std::string::npos);
    // The file has to hold the clear value: a masked one could not give back the header after the
    // restart below.
    EXPECT_NE(with.find("s3cret"), std::string::npos);
    restart();
    EXPECT_STREQ(uptime_get_monitor_options_json(id.c_str(), 1),
                 R"({"timeout":1.5,"headers":{"X-Key":"s3cret"}})");
    EXPECT_EQ(set(id, "{}"), "");
    EXPECT_EQ(monitors_file(), before);
    EXPECT_STREQ(uptime_get_monitor_options_json(id.c_str(), 1), "{}");
}

// The server gives the same 401 and body every time, so a change in the outcome between steps can
// come only from the options.
TEST_F(OptionsCalls, ACheckJudgesByTheMonitorsOptions) {
    ue_test::HttpServer server([](httplib::Server &s) {
        s.Get("/login", [](const httplib::Request &, httplib::Response &r) {
            r.status = 401;
            r.set_content("Sign in", "text/plain");
        });
    });
    const std::string id = add_monitor("api", HTTP, server.url("/login"));
    // name and text are matched against the JSON view, so quotes inside text are written escaped,
    // as in \"Welcome\". A 401 without options is http_status, but outside a given expect_status
    // list it is status_unexpected.
    struct Step {
        const char *options;
        int32_t status, reason;
        const char *name, *text;
    } const steps[] = {
        {"{}", STATUS_DOWN, REASON_HTTP_STATUS, "http_status", "HTTP 401"},
        {R"({"expect_status": [401]})", STATUS_UP, REASON_OK, "ok", "ok"},
        {R"({"expect_status": [401], "body_contains": "Welcome"})", STATUS_DOWN, REASON_BODY_MISMATCH,
         "body_mismatch", R"(body lacks \"Welcome\")"},
        {R"({"expect_status": ["200-299"]})", STATUS_DOWN, REASON_STATUS_UNEXPECTED, "status_unexpected",
         "HTTP 401, expected 200-299"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.options);
        set(id, step.options);
        int32_t status = -1, reason = -1;
        ASSERT_EQ(uptime_check_now_reason(id.c_str(), &status, nullptr, &reason, nullptr), 0);
        EXPECT_EQ(status, step.status);
        EXPECT_EQ(reason, step.reason);
        // The view is read after the check, so the reason and text in it are those the check has
        // just recorded.
        const std::string view = uptime_get_monitor_json(id.c_str());
        EXPECT_NE(
            view.find(std::string(R"("reason":")") + step.name + R"(","reason_text":")" + step.text + "\""),
            std::string::npos)
            << view;
    }
}

TEST_F(OptionsCalls, FailuresLeaveTheOptionsAndTheMessageAsTheyWere) {
    const std::string id = add_monitor("web", HTTP, "http://127.0.0.1:1/");
    set(id, R"({"timeout": 2})");
    // timeout 1 is valid by itself, but one bad key refuses the whole text, so the value stays 2
    // and nothing is applied in part.
    EXPECT_EQ(set(id, R"({"timeout": 1, "body_regx": "a"})", -1), R"(unknown option "body_regx")");
    EXPECT_STREQ(uptime_last_error(), "Invalid options");
    EXPECT_STREQ(uptime_get_monitor_options_json(id.c_str(), 1), R"({"timeout":2})");
    // An unknown id fails before the options are looked at, so the message buffer is not even
    // emptied.
    EXPECT_EQ(set("nope", "{}", -1), "untouched");
    EXPECT_STREQ(uptime_last_error(), "Monitor not found");
    // The message buffer may be null; the failure is then told by the return value and
    // uptime_last_error alone.
    EXPECT_EQ(uptime_monitor_set_options(nullptr, "{}", nullptr), -1);
    EXPECT_STREQ(uptime_last_error(), "Engine not initialized or null monitor_id");
}

TEST_F(OptionsCalls, DeleteAndBatchKeepOptionsWithTheirMonitor) {
    const std::string a = add_monitor("a", HTTP, "http://127.0.0.1:1/");
    const std::string b = add_monitor("b", HTTP, "http://127.0.0.1:1/");
    set(b, R"({"timeout": 2})");
    // Removing the earlier monitor can shift b to another place in the table, and its options have
    // to move along with it.
    ASSERT_EQ(uptime_monitor_delete(a.c_str()), 0);
    EXPECT_STREQ(uptime_get_monitor_options_json(b.c_str(), 1), R"({"timeout":2})");

    // In a batch: held until the commit, checked against the batch's type.
    ASSERT_EQ(uptime_batch_begin(), 0);
    char c[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add("c", DNS, "localhost", 60, c), 0);
    // c exists only in the open batch at this point, so its DNS type must come from the batch and
    // not from the live table.
    EXPECT_EQ(set(c, R"({"body_contains": "x"})", -1), R"(option "body_contains" is for HTTP monitors)");
    EXPECT_EQ(set(c, R"({"timeout": 4})"), "");
    // Accepted because b is still HTTP here; the update on the next line turns it into TCP_PORT,
    // which has no max_latency.
    EXPECT_EQ(set(b, R"({"max_latency": 1})"), "");
    ASSERT_EQ(uptime_monitor_update(b.c_str(), "b", TCP_PORT, "127.0.0.1:1", 60), 0);
    // Readers go on seeing the committed options while a batch is open.
    EXPECT_STREQ(uptime_get_monitor_options_json(b.c_str(), 1), R"({"timeout":2})")
        << "not before the commit";
    ASSERT_EQ(uptime_batch_commit(), 0);
    // Setting replaces the whole set. Had max_latency been merged into the earlier options,
    // timeout 2 would be left here, since TCP_PORT allows that key.
    EXPECT_STREQ(uptime_get_monitor_options_json(b.c_str(), 1), "{}") << "max_latency is not for TCP_PORT";
    EXPECT_STREQ(uptime_get_monitor_options_json(c, 1), R"({"timeout":4})");
    restart();
    EXPECT_STREQ(uptime_get_monitor_options_json(c, 1), R"({"timeout":4})");
}

TEST_F(OptionsCalls, StoredOptionsThatDoNotValidateKeepTheMonitorDown) {
    const std::string id = add_monitor("web", HTTP, "http://127.0.0.1:1/");
    // The engine is stopped while the file is edited, so the init below is what reads the change.
    uptime_engine_cleanup();
    std::string file = ue_test::read_file(dir_.file("monitors.json"));
    const std::string stored =
        R"("options": {"timeout": 1, "future_key": true, "headers": {"X-Key": "s3cret"}})";
    // Inserts the member before the last closing brace, taken as the end of the monitor's own
    // object; this relies on the test having a single monitor.
    file.insert(file.rfind('}'), ",\n" + stored);
    ue_test::write_file(dir_.file("monitors.json"), file);
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);

    // Invalid options are still shown, unknown key included, with header values masked and the
    // parser's message beside them.
    const std::string view = uptime_get_monitor_json(id.c_str());
    EXPECT_NE(view.find(R"("options":{"timeout":1,"future_key":true,"headers":{"X-Key":"<secret>"}},)"
                        R"("options_error":"unknown option \"future_key\"")"),
              std::string::npos)
        << view;
    int32_t status = -1, reason = -1;
    char text[UPTIME_REASON_TEXT_SIZE];
    // A probe of this address would most likely be down too, so status alone proves little; the
    // reason and text show that the options decided the result.
    ASSERT_EQ(uptime_check_now_reason(id.c_str(), &status, nullptr, &reason, text), 0);
    EXPECT_EQ(status, STATUS_DOWN);
    EXPECT_EQ(reason, REASON_OTHER);
    EXPECT_STREQ(text, R"(options not valid: unknown option "future_key")");
    // Written back as they were, until the host sets options anew.
    ASSERT_EQ(uptime_save_state(), 0);
    // The space after the colon is that of the inserted text. The normalized form writes none, so
    // a match means the stored text was kept and not rebuilt.
    EXPECT_NE(ue_test::read_file(dir_.file("monitors.json")).find("\"future_key\": true"), std::string::npos);
}

// Masking cannot depend on a successful parse: whatever shape the stored text has, the secret must
// not reach the masked form.
TEST(StoredOptions, HeaderValuesStayMaskedWhateverTheStoredMember) {
    // NaN is no JSON value, so that text does not parse as a whole; the last two are proper JSON
    // with headers of the wrong shape, a plain string and a list as the value.
    const char *const stored[] = {
        R"({"headers": {"X-Key": "s3cret\xff"}})",  // not UTF-8
        R"({"headers": {"X-Key": "s3cret"}, "timeout": NaN})",
        R"({"headers": "X-Key: s3cret"})",
        R"({"headers": {"X-Key": ["s3cret"]}})",
    };
    for (const char *text : stored) {
        const OptionsRef kept = options_from_stored(text, HTTP);
        // Stored options that fail to validate are kept with an error, whereas parse_check_options
        // refuses such text and gives no result.
        ASSERT_NE(kept, nullptr) << text;
        EXPECT_FALSE(kept->error.empty()) << text;
        EXPECT_EQ(kept->masked_json.find("s3cret"), std::string::npos) << kept->masked_json;
        // The clear form is the stored text byte for byte, not normalized, which is what allows a
        // save to write it back unchanged.
        EXPECT_EQ(kept->clear_json, text);
    }
}

}  // namespace
