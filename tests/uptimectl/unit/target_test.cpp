// The target rules: what each probe can use is accepted, what would leave a
// monitor down forever is refused with the shape of a valid target.
#include "config/target.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace uptimectl {
namespace {

constexpr int32_t HTTP = 0, TCP = 1, DNS = 2, PING = 3;

struct Case {
    int32_t type;
    std::string target;
    const char *refusal;  // a part of the message, or nullptr when accepted
};

void PrintTo(const Case &c, std::ostream *out) {
    *out << c.type << " '" << c.target << "'";
}

class TargetRule : public testing::TestWithParam<Case> {};

TEST_P(TargetRule, AcceptsWhatTheProbeUsesAndNamesTheFault) {
    const Case &c = GetParam();
    const std::optional<std::string> problem = target_problem(c.type, c.target);
    if (c.refusal == nullptr) {
        EXPECT_FALSE(problem) << c.target << ": " << *problem;
        return;
    }
    ASSERT_TRUE(problem) << c.target << " is accepted";
    EXPECT_NE(problem->find(c.refusal), std::string::npos) << *problem;
    static const char *const shapes[] = {"an HTTP target is", "a TCP_PORT target is", "a DNS target is",
                                         "a PING target is"};
    EXPECT_NE(problem->find(shapes[c.type]), std::string::npos) << *problem;
}

const std::string LONG_HOST(254, 'a');

INSTANTIATE_TEST_SUITE_P(
    Http, TargetRule,
    testing::Values(
        Case{HTTP, "http://127.0.0.1:8080/health?x=1", nullptr},
        Case{HTTP, "https://user:pw@example.com/", nullptr},
        Case{HTTP, "example.com", nullptr},  // the probe puts http:// in front
        Case{HTTP, "example.com:8080/path", nullptr}, Case{HTTP, "http://[::1]:8080/", nullptr},
        Case{HTTP, "[::1]", nullptr}, Case{HTTP, "http://example.com:/", nullptr},  // the scheme's port
        Case{HTTP, "ftp://x/", "scheme 'ftp' is neither http nor https"},
        Case{HTTP, "FTP://x/", "scheme 'FTP'"},
        Case{HTTP, "HTTPS://x/", "write https://"},  // the probe compares case-sensitively
        Case{HTTP, "http://", "the host is empty"}, Case{HTTP, "http:///path", "the host is empty"},
        Case{HTTP, "http://x:0/", "port 0 is outside 1-65535"},
        Case{HTTP, "http://x:65536/", "port 65536 is outside"}, Case{HTTP, "http://x:65535/", nullptr},
        Case{HTTP, "x:http", "not a number"}, Case{HTTP, "http://::1/", "written in brackets"},
        Case{HTTP, "http://[::1/", "no closing ']'"}, Case{HTTP, "http://[nope]/", "not an IPv6 address"},
        Case{HTTP, "http://[::1]x/", "'x' follows"}, Case{HTTP, "http://" + LONG_HOST + "/", "at most 253"},
        Case{HTTP, "http://exa mple.com/", "a space or a control character"},
        Case{HTTP, "http://example.com/\t", "a space or a control character"},
        Case{HTTP, "", "the target is empty"},
        Case{HTTP, "http://x/" + std::string(503, 'p'), "the engine keeps at most 511"},
        Case{HTTP, "http://x/" + std::string(502, 'p'), nullptr}));

INSTANTIATE_TEST_SUITE_P(
    Tcp, TargetRule,
    testing::Values(Case{TCP, "127.0.0.1:22", nullptr}, Case{TCP, "example.com:1", nullptr},
                    Case{TCP, "example.com:65535", nullptr}, Case{TCP, "example.com", nullptr},  // port 80
                    Case{TCP, "::1:5432", nullptr},  // split at the last colon
                    Case{TCP, "fe80::1%eth0:22", nullptr},
                    Case{TCP, "127.0.0.1:99999", "port 99999 is outside 1-65535"},
                    Case{TCP, "127.0.0.1:65536", "port 65536 is outside 1-65535"},
                    Case{TCP, "127.0.0.1:0", "port 0 is outside"},
                    Case{TCP, "127.0.0.1:", "port after the colon is missing"},
                    Case{TCP, "127.0.0.1:ssh", "not a number"},
                    Case{TCP, "http://127.0.0.1:80/", "a URL is not a TCP target"},
                    Case{TCP, "[::1]:80", "without brackets"}, Case{TCP, "::1", "neither a host alone"},
                    Case{TCP, ":80", "the host is empty"}, Case{TCP, "a/b:80", "contains '/'"},
                    Case{TCP, LONG_HOST + ":80", "at most 253"}, Case{TCP, "x :80", "a space"}));

INSTANTIATE_TEST_SUITE_P(
    HostAlone, TargetRule,
    testing::Values(Case{DNS, "localhost", nullptr}, Case{DNS, "example.com.", nullptr},
                    Case{DNS, "::1", nullptr}, Case{PING, "192.0.2.1", nullptr},
                    Case{PING, "fe80::1%lo", nullptr},
                    Case{DNS, "localhost:80", "neither a host alone nor an IPv6 address"},
                    Case{PING, "[::1]", "without brackets"},
                    Case{DNS, "http://example.com/", "a URL is not a host"},
                    Case{PING, "example.com/x", "contains '/'"}, Case{PING, "", "the target is empty"},
                    Case{DNS, LONG_HOST, "at most 253"}, Case{PING, " example.com", "a space"}));

TEST(TargetRule, UnknownTypeHasNoRule) {
    EXPECT_FALSE(target_problem(4, ""));
    EXPECT_FALSE(target_problem(-1, "ftp://x"));
}

}  // namespace
}  // namespace uptimectl
