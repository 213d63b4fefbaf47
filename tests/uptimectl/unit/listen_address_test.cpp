// The ADDR:PORT forms serve takes, and the ones it refuses.
#include "serve/listen_address.h"

#include <gtest/gtest.h>

namespace uptimectl {
namespace {

TEST(ListenAddress, ParsesEachForm) {
    struct Case {
        const char *text;
        const char *host;
        int port;
        bool all;
        const char *authority;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, false, "127.0.0.1:8080"},
        {"localhost:0", "127.0.0.1", 0, false, "127.0.0.1:0"},
        {"[::1]:65535", "::1", 65535, false, "[::1]:65535"},
        {"0.0.0.0:80", "0.0.0.0", 80, false, "0.0.0.0:80"},
        {":9100", "::", 9100, true, "[::]:9100"},
        {":0", "::", 0, true, "[::]:0"},
    };
    for (const Case &c : cases) {
        const std::optional<ListenAddress> a = parse_listen_address(c.text);
        // Stops the test before an empty optional is dereferenced below.
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
        EXPECT_EQ(a->all_addresses, c.all) << c.text;
        EXPECT_EQ(url_authority(*a), c.authority) << c.text;
    }
}

// Port 65536 is one past the range. An IPv6 host needs its brackets, an IPv4 host must have none,
// and a host name such as example.org is not looked up.
TEST(ListenAddress, RefusesOtherText) {
    for (const char *text : {"", ":", "8080", "127.0.0.1", "127.0.0.1:", ":65536", ":-1", ": 80", ":80x",
                             "example.org:80", "::1:80", "[::1]", "[127.0.0.1]:80", "256.0.0.1:80"})
        EXPECT_FALSE(parse_listen_address(text)) << "'" << text << "'";
}

}  // namespace
}  // namespace uptimectl
