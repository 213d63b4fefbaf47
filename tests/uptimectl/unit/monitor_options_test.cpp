// Check options on the host's side: what the monitors file and the command
// line read into the engine's JSON, what they refuse and where, the plan's
// text of a change, and export's text read back.
#include "monitors_file/monitor_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure.h"
#include "monitors_file/export_file.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/plan.h"

namespace uptimectl {
namespace {

// The id of the monitor that stored() builds; tests with several monitors replace it on the
// others.
const std::string API_ID = "b71d04e9-8c2f-4e57-a4b0-61c3d9f2e8aa";

std::string monitor(const std::string &type, const std::string &keys) {
    const std::string target = type == "HTTP"  ? "http://127.0.0.1:8080/"
                               : type == "DNS" ? "example.org"
                                               : "127.0.0.1:25";
    return "[[monitor]]\nname = \"api\"\ntype = \"" + type + "\"\ntarget = \"" + target + "\"\n" + keys;
}

// The engine's JSON of the file's one monitor, or "LINE:COLUMN: message" of
// each error.
std::string read(const std::string &toml) {
    std::vector<FileError> errors;
    const MonitorFile file = parse_monitor_file(toml, errors);
    // at(0) throws if the text gave neither an error nor a monitor, so such a case fails instead
    // of reading past the end.
    if (errors.empty()) return options_to_json(file.monitors.at(0).options);
    std::string out;
    // The errors keep the order in which the parser lists them, so the expected texts depend on
    // that order as well as on the places.
    for (const FileError &e : errors)
        out += (out.empty() ? "" : "\n") + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " +
               e.message;
    return out;
}

// The JSON is compared as text, so key order and number format count. Durations become seconds
// (1m30s is 90, 1500ms is 1.5, 336h is 1209600), and status codes become strings whether the file
// has a number or a string.
TEST(MonitorOptions, TheFileReadsEachKindIntoTheEnginesForm) {
    struct Case {
        const char *what;
        std::string toml;
        std::string expected;
    };
    // An unknown key or one of another type is reported at the key, column 1; a bad value at the
    // value; a bad list item at the item. In the status case the bracket is at column 17, so 700
    // is at 18 and the next items at 23 and 34. A fault in a header's value is reported at the
    // header's name: column 13 for X-A, 35 for X-B.
    const Case cases[] = {
        {"none", monitor("HTTP", ""), "{}"},
        {"durations in seconds, fractions kept",
         monitor("HTTP", "timeout = \"1m30s\"\nconnect_timeout = \"1500ms\"\nmax_latency = \"250ms\"\n"),
         R"({"timeout":90,"connect_timeout":1.5,"max_latency":0.25})"},
        {"codes and ranges; a range of one code is that code",
         monitor("HTTP", "expect_status = [\"200-299\", 401, \"404-404\"]\n"),
         R"({"expect_status":["200-299","401","404"]})"},
        {"choices in any case, written in capitals", monitor("HTTP", "method = \"head\"\n"),
         R"({"method":"HEAD"})"},
        {"flags, counts and texts",
         monitor("HTTP",
                 "follow_redirects = false\nmax_redirects = 0\nbody_contains = \"Welcome\"\n"
                 "body_regex = \"^ok$\"\ntls_verify = false\nca_file = \"/etc/ca.pem\"\nmax_body = 4096\n"),
         R"({"follow_redirects":false,"max_redirects":0,"body_contains":"Welcome","body_regex":"^ok$",)"
         R"("tls_verify":false,"ca_file":"/etc/ca.pem","max_body":4096})"},
        {"headers", monitor("HTTP", "headers = { Authorization = \"Bearer t\", X-Trace = \"1\" }\n"),
         R"({"headers":{"Authorization":"Bearer t","X-Trace":"1"}})"},
        {"TLS on a TCP port, expiry bounds of zero allowed",
         monitor("TCP_PORT", "tls = true\ncert_expiry_warn = \"336h\"\ncert_expiry_down = \"0s\"\n"),
         R"({"tls":true,"cert_expiry_warn":1209600,"cert_expiry_down":0})"},
        {"DNS records",
         monitor("DNS",
                 "record_type = \"mx\"\nexpect = [\"mail.example.org\"]\nserver = \"127.0.0.1:5353\"\n"),
         R"({"record_type":"MX","expect":["mail.example.org"],"server":"127.0.0.1:5353"})"},
        // Refusals, each at its own place.
        {"a key of another type", monitor("HTTP", "tls = true\nrecord_type = \"A\"\n"),
         "5:1: option 'tls' is for TCP_PORT monitors, not HTTP\n"
         "6:1: option 'record_type' is for DNS monitors, not HTTP"},
        {"an unknown key", monitor("HTTP", "body_regx = \"x\"\n"),
         "5:1: unknown key 'body_regx' in [[monitor]]"},
        {"status items out of range or backwards",
         monitor("HTTP", "expect_status = [700, \"299-200\", \"2xx\"]\n"),
         "5:18: 'expect_status': 700 is not a status code from 100 to 599 or a range of them such as "
         "\"200-299\"\n"
         "5:23: 'expect_status': \"299-200\" is not a status code from 100 to 599 or a range of them such as "
         "\"200-299\"\n"
         "5:34: 'expect_status': \"2xx\" is not a status code from 100 to 599 or a range of them such as "
         "\"200-299\""},
        {"an empty status list", monitor("HTTP", "expect_status = []\n"),
         "5:17: 'expect_status' must be a list of status codes and ranges, e.g. [\"200-299\", 401]"},
        {"a duration that is no duration, a zero timeout, a number for a duration",
         monitor("HTTP", "timeout = \"5\"\nconnect_timeout = \"0s\"\nmax_latency = 2\n"),
         "5:11: 'timeout' = \"5\" is not a duration such as 2s, 1500ms or 1m30s\n"
         "6:19: 'connect_timeout' = \"0s\" must be longer than 0s\n"
         "7:15: 'max_latency' must be a string"},
        {"a method the probe does not send", monitor("HTTP", "method = \"POST\"\n"),
         "5:10: 'method' = \"POST\" is none of GET, HEAD"},
        {"too many redirects", monitor("HTTP", "max_redirects = 51\n"),
         "5:17: 'max_redirects' must be a whole number from 0 to 50"},
        {"a header that could end its line", monitor("HTTP", "headers = { \"X-A\" = \"a\\r\\nX-B: b\" }\n"),
         "5:13: the value of header 'X-A' holds a control character (such as CR, LF or NUL)"},
        {"an empty text", monitor("HTTP", "body_contains = \"\"\n"),
         "5:17: 'body_contains' must not be empty"},
        {"one header twice in two cases, a value longer than a check sends",
         monitor("HTTP",
                 "headers = { X-A = \"1\", x-a = \"2\", X-B = \"" + std::string(8193, 'v') + "\" }\n"),
         "5:35: the value of header 'X-B' is over 8192 bytes\n"
         "5:24: header 'x-a' is given already as 'X-A' (names are the same in any case)"},
    };
    for (const Case &c : cases) EXPECT_EQ(read(c.toml), c.expected) << c.what;
}

// read_option_text takes one text at a time and its message leaves out the key, unlike the file's
// errors. The limits are the key's own: zero is refused for timeout but taken for
// cert_expiry_down, and 1h1s is one second over the limit of max_latency.
TEST(MonitorOptions, TheCommandLinesTextsReadAsTheFilesDo) {
    struct Case {
        std::string_view key;
        std::vector<std::string> texts;
        std::string error;  // of the last text, or "" when all read
    };
    const Case cases[] = {
        {"timeout", {"2s"}, ""},
        {"timeout", {"0ms"}, "\"0ms\" must be longer than 0s"},
        {"cert_expiry_down", {"0s"}, ""},
        {"expect_status", {"200-299", "401"}, ""},
        {"expect_status",
         {"600"},
         "\"600\" is not a status code from 100 to 599 or a range of them such as \"200-299\""},
        {"record_type", {"txt"}, ""},
        {"record_type", {"SRV"}, "\"SRV\" is none of A, AAAA, CNAME, MX, TXT, NS"},
        {"max_body", {"0"}, "must be a whole number from 1 to 67108864"},
        {"max_latency", {"1h1s"}, "\"1h1s\" is longer than 1h"},
        {"max_redirects", {"5x"}, "must be a whole number from 0 to 50"},
    };
    for (const Case &c : cases) {
        // One value is handed to the reader for all texts of a case, as for an option given more
        // than once, and a fresh one for the next case, so nothing carries over.
        OptionValue value;
        std::string error;
        // The key is dereferenced without a check, so a case must use a key that find_option_key
        // knows.
        for (const std::string &text : c.texts)
            error = read_option_text(*find_option_key(c.key), text, value);
        EXPECT_EQ(error, c.error) << c.key << " " << c.texts.back();
    }
}

// The engine's side of the monitor that monitor("HTTP", ...) writes. Name, type and target agree
// with that text, and the interval is 60 because the text gives none and the kept cases expect no
// change. A plan step can then differ in the options alone, so a change to either helper needs the
// same change in the other.
MonitorInfo stored(const std::string &options_json) {
    MonitorInfo m;
    m.id = API_ID;
    m.name = "api";
    m.type = 0;
    m.type_name = "HTTP";
    m.target = "http://127.0.0.1:8080/";
    m.interval_sec = 60;
    m.options_json = options_json;
    return m;
}

// Plans the file's one monitor against one stored monitor. The callback gives no heartbeats for
// any id, so the plan rests on the two definitions.
Plan plan_of(const std::string &keys, const std::string &options_json) {
    return make_plan(parse_monitor_file(monitor("HTTP", keys), "monitors.toml"), {stored(options_json)},
                     std::nullopt, [](const std::string &) { return std::vector<HeartbeatInfo>{}; });
}

TEST(MonitorOptions, ThePlanNamesEachChangeAndNoHeaderValue) {
    struct Case {
        const char *what;
        std::string keys;          // of the file's monitor
        std::string stored;        // the engine's options
        std::string changes;       // "" when kept
        std::string options_json;  // what is set, when anything
    };
    // Status lists compare as sets of codes, so neither the order nor 401 against "401" is a
    // change. options_json is the whole set to store, not a difference: where max_latency is
    // cleared, it is simply absent. A header given as "<secret>" takes its stored value, so
    // X-Trace is written as 7 although the plan's text does not mention it.
    const Case cases[] = {
        {"the same options", "timeout = \"5s\"\n", R"({"timeout":5})", "", ""},
        {"a status list in another order", "expect_status = [401, \"200-299\"]\n",
         R"({"expect_status":["200-299",401]})", "", ""},
        {"a kept header", "headers = { Authorization = \"<secret>\" }\n",
         R"({"headers":{"Authorization":"Bearer old"}})", "", ""},
        {"a changed value", "timeout = \"2s\"\n", R"({"timeout":5})", "timeout 5s -> 2s", R"({"timeout":2})"},
        {"set and cleared", "body_contains = \"Welcome\"\n", R"({"max_latency":1.5})",
         "body_contains default -> \"Welcome\"; max_latency 1500ms -> default",
         R"({"body_contains":"Welcome"})"},
        {"a header's new value is not shown",
         "headers = { Authorization = \"Bearer new\", X-Trace = \"<secret>\" }\n",
         R"({"headers":{"Authorization":"Bearer old","X-Trace":"7"}})", "header Authorization changed",
         R"({"headers":{"Authorization":"Bearer new","X-Trace":"7"}})"},
        {"a header added, another removed", "headers = { X-New = \"n\" }\n", R"({"headers":{"X-Old":"o"}})",
         "header X-Old removed; header X-New added", R"({"headers":{"X-New":"n"}})"},
        {"all options cleared", "", R"({"timeout":5,"method":"HEAD"})",
         "timeout 5s -> default; method HEAD -> default", "{}"},
    };
    for (const Case &c : cases) {
        const Plan plan = plan_of(c.keys, c.stored);
        const PlanStep &step = plan.steps.at(0);
        EXPECT_EQ(step.changes, c.changes) << c.what;
        EXPECT_EQ(step.kind, c.changes.empty() ? StepKind::keep : StepKind::change) << c.what;
        // A kept step has no options_json, which value_or turns into "". Clearing all options
        // gives "{}" instead, so the two stay distinct.
        EXPECT_EQ(step.options_json.value_or(""), c.options_json) << c.what;
        for (const std::string &line : describe_plan(plan)) {
            // Header values may be in options_json, which the engine needs, but must not reach the
            // text shown to the user. "Bearer" stands in both the old and the new Authorization
            // value, and the quoted 7 is the kept X-Trace value.
            EXPECT_EQ(line.find("Bearer"), std::string::npos) << line;
            EXPECT_EQ(line.find("\"7\""), std::string::npos) << line;
        }
    }
}

// "<secret>" can only stand for a value the engine already has. The error points at the value and
// not at the name: X-New starts at column 13 and its value at 21.
TEST(MonitorOptions, AKeptHeaderWithNothingStoredIsRefusedAtItsPlace) {
    try {
        plan_of("headers = { X-New = \"<secret>\" }\n", R"({"headers":{"X-Old":"o"}})");
        // FAIL returns from the test, so the second half runs only when the first plan was refused
        // with a Failure.
        FAIL() << "planned";
    } catch (const Failure &e) {
        EXPECT_STREQ(
            e.what(),
            "monitors.toml cannot be applied:\n  monitors.toml:5:21: header 'X-New' is \"<secret>\", which "
            "keeps the stored value, but api has no such header stored");
    }
    // A new monitor has nothing stored to keep.
    try {
        // The table of stored monitors is empty, so api is new here. The message differs from the
        // one above, where the monitor exists but lacks the header.
        make_plan(parse_monitor_file(monitor("HTTP", "headers = { A = \"<secret>\" }\n"), "m.toml"), {},
                  std::nullopt, [](const std::string &) { return std::vector<HeartbeatInfo>{}; });
        FAIL() << "planned";
    } catch (const Failure &e) {
        EXPECT_NE(std::string(e.what()).find("m.toml:5:17: header 'A' is \"<secret>\""), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("nothing stored yet: it is new"), std::string::npos) << e.what();
    }
}

TEST(MonitorOptions, ExportWritesEveryOptionBackWithTheHeaderValuesMasked) {
    // Holds values that are easy to lose on the way through TOML: quotes inside a text, a
    // backslash in a regex, fractions of a second, and a status list mixing a string with a
    // number.
    const std::string all =
        R"({"timeout":2.5,"connect_timeout":1,"method":"HEAD","expect_status":["200-299",401],)"
        R"("follow_redirects":false,"max_redirects":3,"body_contains":"a \"quoted\" word","body_lacks":"error",)"
        R"("body_regex":"^ok\\s$","headers":{"Authorization":"Bearer t","X-Trace":"1"},"max_latency":0.75,)"
        R"("tls_verify":false,"ca_file":"/etc/ca.pem","max_body":65536,"cert_expiry_warn":1209600,)"
        R"("cert_expiry_down":86400})";
    // The other two monitors start from stored() and then take their own id, name, type and
    // target. Type 1 goes with the TLS options and type 2 with the DNS ones, because the parser
    // refuses an option that does not belong to the monitor's type.
    MonitorInfo dns =
        stored(R"({"timeout":3,"record_type":"MX","expect":["a.example.org","b"],"server":"::1"})");
    dns.id = "3f0c9a52-6a1e-4d6b-9c39-2a8f1f0e4b7d";
    dns.name = "mail";
    dns.type = 2;
    dns.target = "example.org";
    MonitorInfo tcp = stored(R"({"tls":true,"cert_expiry_warn":3600})");
    tcp.id = "0d6f5a1e-2b3c-4d5e-8f90-a1b2c3d4e5f6";
    tcp.name = "smtps";
    tcp.type = 1;
    tcp.target = "127.0.0.1:465";
    const std::vector<MonitorInfo> table{stored(all), dns, tcp};
    // Both forms of export must read back to the same options; they differ only in whether the
    // header values are written out.
    for (const bool with_secrets : {false, true}) {
        const std::string text = export_monitor_file(table, std::nullopt, {}, {}, with_secrets);
        EXPECT_EQ(text.find("Bearer"), with_secrets ? text.find("Bearer") : std::string::npos) << text;
        const MonitorFile file = parse_monitor_file(text, "exported.toml");
        // The loop below indexes the file's monitors by the table's positions, so the sizes must
        // agree first. It also relies on export keeping the table's order.
        ASSERT_EQ(file.monitors.size(), 3u);
        for (std::size_t i = 0; i < table.size(); ++i) {
            // Read back over the stored options, the masked headers keep theirs.
            const MonitorOptions have = options_from_json(table[i].options_json);
            EXPECT_TRUE(same_options(have, file.monitors[i].options)) << text;
            // The stored options are passed in so that masked headers get their values from them.
            // The other side is have written out again, not the raw options_json, because the same
            // options can be spelled differently there, such as 401 as a number.
            EXPECT_EQ(options_to_json(file.monitors[i].options, &have), options_to_json(have)) << text;
        }
        // A masked header is read back without a value, which tells it from one whose value was
        // exported. Monitor 0 is the one in the table that has headers.
        const OptionValue &headers = file.monitors[0].options.values.at("headers");
        EXPECT_EQ(headers.headers.at(0).value.has_value(), with_secrets);
    }
}

}  // namespace
}  // namespace uptimectl
