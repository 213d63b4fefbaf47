// The DNS record check's options: what is refused and with which message,
// their normalized form, and a DNS monitor checked with them through the
// engine against a server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "checks/check_options.h"
#include "support/dns_servers.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace {

using namespace ue;

// The parser tests call parse_check_options directly and compare its whole message or the
// normalized JSON it leaves in the result. The DnsMonitorCheck tests go through the uptime_
// functions instead: add a monitor, give it options with set(), run one check with check() and
// compare status, reason and text. A server must be up before the options are written, because its
// address becomes part of their JSON. Options set again on the same monitor govern its next check.
TEST(DnsOptionsParse, RefusesWithAMessageNamingTheKey) {
    const struct {
        int32_t type;
        const char *json;
        const char *message;
    } cases[] = {
        {DNS, R"({"record_type": "SRV"})",
         R"("record_type": "SRV" is not one of A, AAAA, CNAME, MX, TXT and NS)"},
        {DNS, R"({"record_type": 1})", R"("record_type": 1 is not a string)"},
        {HTTP, R"({"record_type": "A"})", R"(option "record_type" is for DNS monitors)"},
        {DNS, R"({"record_type": "A", "server": "dns.example.test"})",
         R"("server": "dns.example.test" is not an IPv4 or IPv6 address (with an optional :port))"},
        {DNS, R"({"record_type": "A", "server": "127.0.0.1:0"})",
         R"("server": "127.0.0.1:0" has a port that is not a number from 1 to 65535)"},
        {DNS, R"({"record_type": "A", "server": "[127.0.0.1]:53"})",
         R"("server": "[127.0.0.1]:53" has brackets around an address that is not IPv6)"},
        {DNS, R"({"server": "127.0.0.1"})", R"("server" needs a "record_type")"},
        {DNS, R"({"expect": ["192.0.2.1"]})", R"("expect" needs a "record_type")"},
        {DNS, R"({"record_type": "A", "expect": ["2001:db8::1"]})",
         R"("expect": "2001:db8::1" is not an IPv4 address, as A answers are)"},
        {DNS, R"({"expect": ["65536 mail.example.test"], "record_type": "MX"})",
         R"("expect": "65536 mail.example.test" is neither a host nor a preference from 0 to 65535 and a host, as MX answers are)"},
        {DNS, R"({"record_type": "MX", "expect": "mail.example.test"})",
         R"("expect": is not a list of texts)"},
        {DNS, R"({"record_type": "TXT", "expect": [""]})", R"("expect": must not be empty)"},
    };
    // Where "expect" stands before "record_type", the value is still judged by the type: 65536 is
    // refused as an MX preference although the type comes later in the text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        OptionsRef result;
        std::string message;
        EXPECT_FALSE(parse_check_options(c.json, c.type, false, result, message));
        EXPECT_EQ(message, c.message);
    }
}

TEST(DnsOptionsParse, NormalizesTheTypeTheServerAndEachExpectedValue) {
    OptionsRef result;
    std::string message;
    // "[::1]:53" becomes "::1" because 53 is the default port and brackets serve only to set a
    // port apart; the host loses its capitals and final dot, and the preference 010 becomes 10.
    ASSERT_TRUE(parse_check_options(
        R"({"server": "[::1]:53", "expect": ["Mail.Example.Test.", "010 mx2.example.test"],
            "record_type": "mx", "timeout": 2})",
        DNS, false, result, message))
        << message;
    ASSERT_NE(result, nullptr);
    // The keys are compared in the order they are written out, which is not the order they were
    // given in.
    EXPECT_EQ(result->clear_json,
              R"({"timeout":2,"record_type":"MX","expect":["mail.example.test","10 mx2.example.test"],)"
              R"("server":"::1"})");
    // Read again, the normalized form is itself.
    OptionsRef again;
    ASSERT_TRUE(parse_check_options(result->clear_json.c_str(), DNS, false, again, message)) << message;
    EXPECT_EQ(again->clear_json, result->clear_json);
}

class DnsMonitorCheck : public ue_test::EngineTest {
protected:
    struct Outcome {
        int32_t status = -1;
        int32_t reason = -1;
        std::string text;
    };
    // Runs one check and returns what it reported. The call is tested with EXPECT because a
    // function that returns a value cannot use ASSERT; after a failed call the codes stay -1.
    Outcome check(const std::string &id) {
        Outcome o;
        double latency = 0.0;
        char text[UPTIME_REASON_TEXT_SIZE] = "";
        EXPECT_EQ(uptime_check_now_reason(id.c_str(), &o.status, &latency, &o.reason, text), 0);
        o.text = text;
        return o;
    }
    // A failed ASSERT here ends this helper and not the test that called it, which goes on with
    // the monitor's earlier options.
    void set(const std::string &id, const std::string &json) {
        char message[UPTIME_OPTIONS_MESSAGE_SIZE] = "";
        ASSERT_EQ(uptime_monitor_set_options(id.c_str(), json.c_str(), message), 0) << message;
    }
};

TEST_F(DnsMonitorCheck, ARecordTypeAsksTheServerAndJudgesTheAnswers) {
    ue_test::Dnsmasq server({"--mx-host=example.test,mail.example.test,10"});
    ASSERT_TRUE(server.running()) << server.output();
    const std::string id = add_monitor("mail", DNS, "example.test");
    // Left open after "expect": so that each step below adds its own list and the closing brace.
    const std::string asked = R"({"record_type": "MX", "server": ")" + server.address() + R"(", "expect": )";

    set(id, asked + R"(["mail.example.test"]})");
    Outcome up = check(id);
    EXPECT_EQ(up.status, STATUS_UP);
    EXPECT_EQ(up.reason, REASON_OK) << up.text;

    set(id, asked + R"(["20 mail.example.test"]})");
    // The server gives this host with preference 10. A bare host matched above, but once a
    // preference is written it has to match too, so 20 counts as missing.
    Outcome missing = check(id);
    EXPECT_EQ(missing.status, STATUS_DOWN);
    EXPECT_EQ(missing.reason, REASON_DNS_MISMATCH);
    EXPECT_EQ(missing.text, "no MX answer 20 mail.example.test");
    const std::string view = uptime_get_monitor_json(id.c_str());
    EXPECT_NE(view.find(R"("reason":"dns_mismatch")"), std::string::npos) << view;
}

TEST_F(DnsMonitorCheck, TheTimeoutBoundsTheQuery) {
    ue_test::SilentUdpServer silent;
    ASSERT_TRUE(silent.bound());
    const std::string id = add_monitor("silent", DNS, "example.test");
    set(id, R"({"record_type": "A", "timeout": 0.3, "server": ")" + silent.address() + "\"}");
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = check(id);
    // The 2 s limit leaves a slow machine ample room above 0.3 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // not the default 5 s
    EXPECT_EQ(o.reason, REASON_TIMEOUT);
    EXPECT_EQ(o.text, "no DNS answer within 0.3 s");
}

}  // namespace
