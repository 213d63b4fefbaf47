// The probes with check options, against loopback servers: each option's
// verdict and reason, and hostile answers (a slow one, a gigabyte, a body
// that never ends, a pattern that backtracking would choke on) that must
// end within their limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "checks/check_options.h"
#include "checks/probes.h"
#include "full_listener.h"
#include "probe_result.h"
#include "support/fixtures.h"
#include "support/http_servers.h"

namespace {

using namespace ue;
using namespace std::chrono_literals;
using ue_test::HttpServer;
using ue_test::ProbeResult;

// The options of this JSON for a monitor of this type; fails the test when
// they do not parse.
std::shared_ptr<const CheckOptions> options_of(const std::string &json, int32_t type = HTTP) {
    // Parsing goes through the same parse_check_options for each option string, with the monitor's
    // type passed along, so an option set is read for the type it will be probed with.
    OptionsRef parsed;
    std::string message;
    EXPECT_TRUE(parse_check_options(json.c_str(), type, false, parsed, message)) << json << ": " << message;
    // The failed EXPECT above does not stop the test, so a null result falls back to
    // default-constructed options and callers can always dereference what they get.
    return parsed ? parsed->parsed : std::make_shared<const CheckOptions>();
}

// The cases depend on this exact text: its first 12 bytes are "<html><body>", and "Welcome" starts
// at offset 12, just outside a max_body of 12.
constexpr char PAGE[] = "<html><body>Welcome back, operator</body></html>";
constexpr std::size_t GIGABYTE = std::size_t{1} << 30;

// Streams `total` bytes of 'x' (or forever when total is 0) in 64 KiB pieces.
bool stream_x(std::size_t offset, std::size_t total, httplib::DataSink &sink) {
    // Built once and then only read, so handlers on several server threads can share it.
    static const std::string piece(64 * 1024, 'x');
    // The last piece is cut to what is left. A gigabyte is 16384 whole pieces, so there each one
    // is full. With a nonzero total, offset must not pass it, or the unsigned difference would
    // wrap.
    const std::size_t n = total == 0 ? piece.size() : std::min(piece.size(), total - offset);
    // The write fails once the client has hung up, and returning false ends the stream. For a
    // total of 0 this is the only way out.
    return sink.write(piece.data(), n);
}

struct Routes {
    // The /stall handler waits here on a server thread, so the gate must open before the server
    // can shut down.
    ue_test::Gate stall;  // opened when the test ends
    // Guards last_method, which a server thread writes and the test's thread reads.
    std::mutex mutex;
    std::string last_method;

    // Handlers capture this object, so it must outlive the server they are registered on.
    void add(httplib::Server &s) {
        s.Get(R"(/code/(\d+))", [](const httplib::Request &q, httplib::Response &r) {
            r.status = std::stoi(q.matches[1]);
            // The body "code" holds no "Goodbye", so the /code/500 case would fail on its body
            // too; that is what lets it prove the status is judged first.
            r.set_content("code", "text/plain");
        });
        // The number in the path is the count of redirects still to come: /hops/2 leads to
        // /hops/1, then to /hops/0, which answers with the page.
        s.Get(R"(/hops/(\d+))", [](const httplib::Request &q, httplib::Response &r) {
            const int left = std::stoi(q.matches[1]);
            if (left == 0) return r.set_content(PAGE, "text/html");
            r.status = 302;
            r.set_header("Location", "/hops/" + std::to_string(left - 1));
        });
        // httplib also sends HEAD requests to Get handlers, with q.method still "HEAD", so this
        // one route serves both methods and records which came.
        s.Get("/page", [this](const httplib::Request &q, httplib::Response &r) {
            std::lock_guard lock(mutex);
            last_method = q.method;
            r.set_content(PAGE, "text/html");
        });
        s.Get("/token", [](const httplib::Request &q, httplib::Response &r) {
            // An absent header reads as an empty string and so gives 401 as well.
            r.status = q.get_header_value("X-Token") == "t0ken" ? 200 : 401;
        });
        s.Get("/slow", [](const httplib::Request &, httplib::Response &r) {
            // Chosen to lie above the 0.05 s and 0.1 s limits of the tests and far below the 5 s
            // one.
            std::this_thread::sleep_for(250ms);
            r.set_content(PAGE, "text/html");
        });
        s.Get("/stall", [this](const httplib::Request &, httplib::Response &r) {
            stall.pass();
            r.set_content(PAGE, "text/html");
        });
        s.Get("/gigabyte", [](const httplib::Request &, httplib::Response &r) {
            // The length is declared up front, so the client is told to expect the full gigabyte
            // whatever part of it the probe reads.
            r.set_content_provider(GIGABYTE, "application/octet-stream",
                                   [](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                                       return stream_x(offset, GIGABYTE, sink);
                                   });
        });
        s.Get("/endless", [](const httplib::Request &, httplib::Response &r) {
            // Chunked, so no length is announced, and sink.done() is never called, so the client
            // never sees a last chunk.
            r.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink &sink) {
                return stream_x(offset, 0, sink);
            });
        });
        // Megabytes of 'a': exponential for a backtracking (a|aa)*c.
        s.Get("/pathological", [](const httplib::Request &, httplib::Response &r) {
            // 16 MiB is 16777216 bytes, the same number as the max_body of the long needle case,
            // which lets that search cover the whole body.
            r.set_content(std::string(16 * 1024 * 1024, 'a'), "text/plain");
        });
    }
};

struct Case {
    const char *path;
    // A borrowed pointer: text built at run time must outlive the case that refers to it.
    const char *options;
    int32_t status;
    int32_t reason;
    const char *text;  // the reason's text, or null for any
};

class HttpOptionsProbe : public ::testing::Test {
protected:
    // This body runs before the members are destroyed, so a handler still waiting in /stall is
    // released before server_ goes down.
    ~HttpOptionsProbe() override { routes_.stall.open(); }
    ProbeResult run(const Case &c, double *seconds = nullptr) {
        // Options are parsed before the clock starts, so the measured time covers the probe alone.
        const auto options = options_of(c.options);
        const auto start = std::chrono::steady_clock::now();
        ProbeResult p = ue_test::probe(HTTP, server_.url(c.path), *options);
        if (seconds != nullptr)
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return p;
    }
    void expect(const Case &c, ProbeResult p) {
        // The trace keeps 60 characters of the options because one case carries a needle of 60001.
        SCOPED_TRACE(std::string(c.path) + " " + std::string(c.options).substr(0, 60));
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.reason, c.reason) << p.reason_text;
        if (c.text != nullptr) {
            EXPECT_EQ(p.reason_text, c.text);
        }
        // Checked for DOWN results too: a failed check over HTTP must still report the time it
        // took.
        EXPECT_GT(p.latency_ms, 0.0);
    }
    Routes routes_;
    // Declared after routes_ and so destroyed first, while the routes its handlers use still
    // exist.
    HttpServer server_{[this](httplib::Server &s) { routes_.add(s); }};
};

TEST_F(HttpOptionsProbe, EachOptionGivesItsVerdict) {
    // Redirect limits are tested on both sides: 8 hops pass with a limit of 8, 2 hops fail with a
    // limit of 1, and with no option 6 hops exceed the default of 5. With redirects not followed,
    // the 302 itself is judged: it is UP by default and DOWN when only 200 is expected.
    const Case cases[] = {
        {"/code/200", "{}", STATUS_UP, REASON_OK, "ok"},
        {"/code/404", "{}", STATUS_DOWN, REASON_HTTP_STATUS, "HTTP 404"},
        {"/code/401", R"({"expect_status": [401]})", STATUS_UP, REASON_OK, nullptr},
        {"/code/200", R"({"expect_status": [401]})", STATUS_DOWN, REASON_STATUS_UNEXPECTED,
         "HTTP 200, expected 401"},
        {"/code/418", R"({"expect_status": ["200-299", 418]})", STATUS_UP, REASON_OK, nullptr},
        {"/code/503", R"({"expect_status": ["500-599"]})", STATUS_UP, REASON_OK, nullptr},
        {"/code/302", R"({"expect_status": ["200-299", "401"]})", STATUS_DOWN, REASON_STATUS_UNEXPECTED,
         "HTTP 302, expected 200-299, 401"},
        {"/hops/1", R"({"follow_redirects": false})", STATUS_UP, REASON_OK, nullptr},
        {"/hops/1", R"({"follow_redirects": false, "expect_status": [200]})", STATUS_DOWN,
         REASON_STATUS_UNEXPECTED, "HTTP 302, expected 200"},
        {"/hops/2", R"({"max_redirects": 1})", STATUS_DOWN, REASON_REDIRECT_LIMIT, "more than 1 redirect"},
        {"/hops/8", R"({"max_redirects": 8})", STATUS_UP, REASON_OK, nullptr},
        {"/hops/6", "{}", STATUS_DOWN, REASON_REDIRECT_LIMIT, "more than 5 redirects"},
        {"/page", R"({"body_contains": "Welcome back"})", STATUS_UP, REASON_OK, nullptr},
        {"/page", R"({"body_contains": "Goodbye"})", STATUS_DOWN, REASON_BODY_MISMATCH,
         R"(body lacks "Goodbye")"},
        {"/page", R"({"body_lacks": "error"})", STATUS_UP, REASON_OK, nullptr},
        {"/page", R"({"body_lacks": "operator"})", STATUS_DOWN, REASON_BODY_MISMATCH,
         R"(body holds "operator")"},
        {"/page", R"({"body_regex": "Wel+come\\s+back"})", STATUS_UP, REASON_OK, nullptr},
        {"/page", R"({"body_regex": "^Welcome"})", STATUS_DOWN, REASON_BODY_MISMATCH,
         "body does not match /^Welcome/"},
        {"/hops/2", R"({"body_contains": "operator"})", STATUS_UP, REASON_OK, nullptr},  // the final body
        // Judged on the first 12 bytes only.
        {"/page", R"({"body_contains": "Welcome", "max_body": 12})", STATUS_DOWN, REASON_BODY_MISMATCH,
         nullptr},
        {"/page", R"({"body_contains": "<body>", "max_body": 12})", STATUS_UP, REASON_OK, nullptr},
        // The status comes before the body.
        {"/code/500", R"({"body_contains": "Goodbye"})", STATUS_DOWN, REASON_HTTP_STATUS, "HTTP 500"},
        {"/token", R"({"headers": {"X-Token": "t0ken", "X-Empty": ""}})", STATUS_UP, REASON_OK, nullptr},
        {"/token", R"({"headers": {"X-Token": "wrong", "X-Empty": ""}})", STATUS_DOWN, REASON_HTTP_STATUS,
         "HTTP 401"},
        {"/slow", R"({"max_latency": 0.05})", STATUS_DOWN, REASON_SLOW, nullptr},
        {"/slow", R"({"max_latency": 5})", STATUS_UP, REASON_OK, nullptr},
        {"/page", R"({"method": "HEAD", "expect_status": [200]})", STATUS_UP, REASON_OK, nullptr},
        // Verification off changes nothing over plain HTTP.
        {"/page", R"({"tls_verify": false, "ca_file": "/nonexistent/ca.pem"})", STATUS_UP, REASON_OK,
         nullptr},
    };
    // All cases share one fixture and server, so a case must not depend on state left by an
    // earlier one.
    for (const Case &c : cases) expect(c, run(c));
}

TEST_F(HttpOptionsProbe, SlowAnswerIsNamedWithItsLatencyAndLimit) {
    // The zeros are placeholders for the expected status and reason; expect() is not called here,
    // so they are never compared.
    const ProbeResult p = run({"/slow", R"({"max_latency": 0.1})", 0, 0, nullptr});
    EXPECT_EQ(p.reason, REASON_SLOW);
    // The handler sleeps 0.25 s, so the latency starts with "0." as long as the whole answer takes
    // under a second.
    EXPECT_TRUE(p.reason_text.starts_with("answered in 0.")) << p.reason_text;
    EXPECT_TRUE(p.reason_text.ends_with(" s, limit 0.1 s")) << p.reason_text;
}

TEST_F(HttpOptionsProbe, HeadSendsNoGet) {
    // ASSERT stops the test here if the probe failed, since last_method would then say nothing
    // about the request.
    ASSERT_EQ(run({"/page", R"({"method": "HEAD"})", 0, 0, nullptr}).status, STATUS_UP);
    std::lock_guard lock(routes_.mutex);
    EXPECT_EQ(routes_.last_method, "HEAD");
}

// Each hostile answer ends by its option (and well inside the default 5 s
// for those bounded by the body's size).
TEST_F(HttpOptionsProbe, HostileAnswersEndWithinTheirLimits) {
    struct Bounded {
        Case c;
        // Seconds the probe may take by its own limit; the comparison adds 2, so a limit of 0.3
        // allows 2.3 s and 5.0 allows 7 s.
        double limit_s;
    };
    // The endless body can still give UP, because "xxxx" is found in the part that was read. Both
    // regexes on the 'a' body need a letter it never holds, so they have to fail only after
    // trying, which is where backtracking would explode.
    const Bounded cases[] = {
        {{"/stall", R"({"timeout": 0.3})", STATUS_DOWN, REASON_TIMEOUT, "no answer within 0.3 s"}, 0.3},
        {{"/gigabyte", R"({"body_contains": "needle"})", STATUS_DOWN, REASON_BODY_MISMATCH, nullptr}, 5.0},
        {{"/gigabyte", R"({"max_body": 65536})", STATUS_UP, REASON_OK, nullptr}, 5.0},
        {{"/endless", R"({"body_regex": "x{10}y"})", STATUS_DOWN, REASON_BODY_MISMATCH, nullptr}, 5.0},
        {{"/endless", R"({"body_contains": "xxxx"})", STATUS_UP, REASON_OK, nullptr}, 5.0},
        {{"/pathological", R"({"body_regex": "^(a|aa)*c"})", STATUS_DOWN, REASON_BODY_MISMATCH, nullptr},
         5.0},
        {{"/pathological", R"({"body_regex": "(a+a+)+b"})", STATUS_DOWN, REASON_BODY_MISMATCH, nullptr}, 5.0},
    };
    // A long text of the body's own letter, which a naive search compares at
    // every position.
    const std::string needle =
        R"({"max_body": 16777216, "body_contains": ")" + std::string(60000, 'a') + R"(b"})";
    // Copied into a vector so that the case with the needle built at run time can be added.
    std::vector<Bounded> all(std::begin(cases), std::end(cases));
    // The needle is 60000 'a' and a 'b'. Against 16777216 'a', a naive search matches 60000
    // letters at each of some 16.7 million positions before failing, about 10^12 comparisons. The
    // case borrows needle's buffer, so needle must live until the loop ends.
    all.push_back({{"/pathological", needle.c_str(), STATUS_DOWN, REASON_BODY_MISMATCH, nullptr}, 5.0});
    for (const Bounded &b : all) {
        double seconds = 0.0;
        const ProbeResult p = run(b.c, &seconds);
        expect(b.c, p);
        // The probe's own limit, with room for a loaded machine.
        EXPECT_LT(seconds, b.limit_s + 2.0) << b.c.path << " " << std::string(b.c.options).substr(0, 60);
    }
}

TEST(ConnectTimeoutOption, CutsTheConnectWaitOfHttpAndTcp) {
    ue_test::FullListener full;  // the connect stays pending
    const auto options = options_of(R"({"connect_timeout": 0.2})");
    ProbeResult http = ue_test::probe(HTTP, "http://" + full.target() + "/", *options);
    EXPECT_EQ(http.status, STATUS_DOWN);
    EXPECT_EQ(http.reason, REASON_CONNECT_TIMEOUT);
    EXPECT_EQ(http.reason_text, "no connection within 0.2 s");
    // 2000 ms lies below the default connect wait of 3 s, so this bound fails if the option is
    // ignored.
    EXPECT_LT(http.latency_ms, 2000.0);

    ProbeResult tcp =
        ue_test::probe(TCP_PORT, full.target(), *options_of(R"({"connect_timeout": 0.2})", TCP_PORT));
    EXPECT_EQ(tcp.status, STATUS_DOWN);
    EXPECT_EQ(tcp.reason, REASON_CONNECT_TIMEOUT);
    EXPECT_EQ(tcp.reason_text, "no connection within 0.2 s");
    EXPECT_LT(tcp.latency_ms, 2000.0);

    // The whole check's limit cuts a longer connect wait.
    ProbeResult cut =
        ue_test::probe(HTTP, "http://" + full.target() + "/", *options_of(R"({"timeout": 0.25})"));
    // Only the whole check's timeout is set, and it is shorter than the default connect wait, so
    // the smaller value of 0.25 s applies and is named in the text. The reason stays a connect
    // timeout, since no connection was made.
    EXPECT_EQ(cut.reason, REASON_CONNECT_TIMEOUT);
    EXPECT_EQ(cut.reason_text, "no connection within 0.25 s");
    EXPECT_LT(cut.latency_ms, 2000.0);
    ProbeResult total = ue_test::probe(TCP_PORT, full.target(),
                                       *options_of(R"({"timeout": 0.25, "connect_timeout": 30})", TCP_PORT));
    // The same for TCP with both limits set: of 0.25 s and 30 s the smaller one ends the wait.
    EXPECT_EQ(total.reason, REASON_CONNECT_TIMEOUT);
    EXPECT_EQ(total.reason_text, "no connection within 0.25 s");
    EXPECT_LT(total.latency_ms, 2000.0);
}

// A certificate for 127.0.0.1 that no system store trusts, made by openssl
// for the test, and an HTTPS server presenting it.
class SelfSignedServer {
public:
    SelfSignedServer() {
        // Both certificates must exist before the server is built, because SSLServer loads its
        // files in the constructor. The second pair is never served; it is only offered as a CA
        // file that does not vouch for the server.
        make_certificate(dir_.file("cert.pem"), dir_.file("key.pem"));
        make_certificate(dir_.file("other.pem"), dir_.file("other-key.pem"));
        server_ =
            std::make_unique<httplib::SSLServer>(dir_.file("cert.pem").c_str(), dir_.file("key.pem").c_str());
        server_->Get(
            "/", [](const httplib::Request &, httplib::Response &r) { r.set_content(PAGE, "text/html"); });
        // Binding happens before the thread starts, so the port the system picked is known to
        // url() as soon as construction ends.
        port_ = server_->bind_to_any_port("127.0.0.1");
        // The constructor then waits until the server runs, so that probes find it listening and a
        // later stop() has a running loop to end.
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~SelfSignedServer() {
        // stop() makes listen_after_bind return, which the join needs; destroying a thread that is
        // still joinable would end the process.
        server_->stop();
        thread_.join();
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
    // Only builds the path; the file need not exist, which the "missing.pem" case uses.
    std::string file(const char *name) const { return dir_.file(name); }

private:
    static void make_certificate(const std::string &cert, const std::string &key) {
        // The subjectAltName entry lets the address in the URL match the certificate, so with the
        // right CA file the host check passes too. Being self-signed, the certificate can serve as
        // its own CA file.
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
            key + " -out " + cert + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Declared first and so destroyed last, after the server and its thread are gone.
    ue_test::TempDir dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

TEST(TlsOptions, VerificationAndTheCaFileDecideAnUntrustedCertificate) {
    SelfSignedServer server;
    struct {
        // A string that owns its text, unlike Case, because the CA paths are known only at run
        // time.
        std::string options;
        // other.pem has the same subject and address as the served certificate but another key, so
        // a match by name alone would wrongly pass. A missing CA file must give a TLS error, not a
        // fallback to an unverified connection.
        int32_t status, reason;
    } const cases[] = {
        {"{}", STATUS_DOWN, REASON_TLS_ERROR},
        {R"({"tls_verify": false})", STATUS_UP, REASON_OK},
        {R"({"ca_file": ")" + server.file("cert.pem") + R"("})", STATUS_UP, REASON_OK},
        {R"({"ca_file": ")" + server.file("other.pem") + R"("})", STATUS_DOWN, REASON_TLS_ERROR},
        {R"({"ca_file": ")" + server.file("missing.pem") + R"("})", STATUS_DOWN, REASON_TLS_ERROR},
    };
    for (const auto &c : cases) {
        // The options returned by options_of live until the end of this full expression, which
        // covers the probe's whole run.
        const ProbeResult p = ue_test::probe(HTTP, server.url(), *options_of(c.options));
        EXPECT_EQ(p.status, c.status) << c.options;
        EXPECT_EQ(p.reason, c.reason) << c.options << ": " << p.reason_text;
    }
}

}  // namespace
