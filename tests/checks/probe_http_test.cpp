// The HTTP probe against a loopback server: response codes, redirect
// chains, the URL it forms and what it sends.
#include <gtest/gtest.h>

#include <mutex>

#include "checks/probes.h"
#include "probe_result.h"
#include "support/http_servers.h"

namespace {

using namespace ue;
using ue_test::HttpServer;
using ue_test::ProbeResult;

// /code/<n> answers n; /hops/<n> redirects n times before it answers 200.
void code_and_redirect_routes(httplib::Server &s) {
    s.Get(R"(/code/(\d+))",
          [](const httplib::Request &q, httplib::Response &r) { r.status = std::stoi(q.matches[1]); });
    s.Get(R"(/hops/(\d+))", [](const httplib::Request &q, httplib::Response &r) {
        const int left = std::stoi(q.matches[1]);
        if (left == 0) {
            r.set_content("arrived", "text/plain");
            return;
        }
        r.status = 302;
        r.set_header("Location", "/hops/" + std::to_string(left - 1));
    });
}

ProbeResult http(const std::string &target) {
    return ue_test::probe(HTTP, target);
}

TEST(HttpProbe, UpExactlyForCodes200To399) {
    HttpServer server(code_and_redirect_routes);
    // 399 and 302 carry no Location, so they are final answers.
    const std::pair<int, int32_t> cases[] = {{200, STATUS_UP},   {204, STATUS_UP},   {302, STATUS_UP},
                                             {399, STATUS_UP},   {400, STATUS_DOWN}, {404, STATUS_DOWN},
                                             {500, STATUS_DOWN}, {503, STATUS_DOWN}};
    for (auto [code, expected] : cases) {
        ProbeResult p = http(server.url("/code/" + std::to_string(code)));
        EXPECT_EQ(p.status, expected) << code;
        EXPECT_GT(p.latency_ms, 0.0) << code;
    }
}

TEST(HttpProbe, FollowsAtMostFiveRedirects) {
    HttpServer server(code_and_redirect_routes);
    EXPECT_EQ(http(server.url("/hops/5")).status, STATUS_UP);
    ProbeResult too_many = http(server.url("/hops/6"));
    EXPECT_EQ(too_many.status, STATUS_DOWN);
    EXPECT_GT(too_many.latency_ms, 0.0);  // a failed transfer is still measured
}

TEST(HttpProbe, RedirectToAnotherSchemeIsNotFollowed) {
    ue_test::TcpListener ftp;
    HttpServer server([&](httplib::Server &s) {
        s.Get("/away", [&](const httplib::Request &, httplib::Response &r) {
            r.status = 302;
            r.set_header("Location", "ftp://" + ftp.target() + "/");
        });
    });
    EXPECT_EQ(http(server.url("/away")).status, STATUS_DOWN);
    EXPECT_FALSE(ftp.has_pending_connection());
}

TEST(HttpProbe, BareHostIsRequestedOverHttpWithTheEngineUserAgent) {
    std::mutex mutex;
    std::string user_agent;
    HttpServer server([&](httplib::Server &s) {
        s.Get("/ok", [&](const httplib::Request &q, httplib::Response &) {
            std::lock_guard lock(mutex);
            user_agent = q.get_header_value("User-Agent");
        });
    });
    EXPECT_EQ(http(server.host_port("/ok")).status, STATUS_UP);
    std::lock_guard lock(mutex);
    EXPECT_EQ(user_agent, "velmaran-uptime-engine/1.0");
}

TEST(HttpProbe, RefusedConnectionIsDown) {
    ue_test::ClosedPort closed;
    ProbeResult p = http("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
    EXPECT_EQ(p.status, STATUS_DOWN);
    EXPECT_GT(p.latency_ms, 0.0);
}

// The scheme test is byte-wise and case-sensitive; anything else is a host.
// (Checked on the formed URL: requesting "http://HTTP://..." would look the
// host "HTTP" up in the DNS.)
TEST(HttpProbe, FormsTheUrlFromTheTarget) {
    const std::pair<const char *, const char *> cases[] = {
        {"http://a.test/x", "http://a.test/x"},
        {"https://a.test/x", "https://a.test/x"},
        {"a.test:8080/x", "http://a.test:8080/x"},
        {"HTTP://a.test/", "http://HTTP://a.test/"},
        {"Https://a.test/", "http://Https://a.test/"},
        {"http:/a.test", "http://http:/a.test"},
        {"", "http://"},
    };
    for (auto [target, expected] : cases) {
        char url[PROBE_URL_SIZE];
        form_probe_url(target, url);
        EXPECT_STREQ(url, expected) << target;
    }
    std::string longest(511, 'h');  // the longest target the cycle passes is kept whole
    char url[PROBE_URL_SIZE];
    form_probe_url(longest.c_str(), url);
    EXPECT_EQ(std::string(url), "http://" + longest);
}

}  // namespace
