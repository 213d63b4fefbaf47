// Certificate expiry read at the check's own connection: HTTPS transfers
// and TLS handshakes on TCP ports, against servers whose certificates
// openssl makes while the test runs, and the judgement of a result by the
// expiry it saw.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "checks/check_options.h"
#include "checks/probes.h"
#include "history/history.h"
#include "support/fixtures.h"
#include "support/http_servers.h"
#include "support/tls_servers.h"
#include "uptime_engine.h"

namespace {

using namespace ue;
using ue_test::TestAuthority;
using ue_test::TlsServer;

// Checks how a probe reads a certificate's expiry and what the engine makes of it, from the
// wording of a reason to the saved monitor. Text and judgement are tested with a fixed clock and
// no server. The CertProbe tests then send HTTPS and TCP probes through one helper to servers
// shared by the suite, and CertExpiryKept drives the public uptime_ calls through check, save,
// restart and check again. An expiry of 0 means that no certificate was seen.
constexpr int64_t DAY = 86400;

int64_t now() {
    return static_cast<int64_t>(std::time(nullptr));
}

TEST(CertExpiryText, RoundsToTheLargestUnitThatFits) {
    const int64_t at = 1'800'000'000;
    // Each row starts with the seconds left from at to the expiry, negative once it has passed.
    // Days begin at two of them: 172800 s is 2 days, while 172799 s falls to hours and rounds to
    // 48. Likewise 3600 s stays 60 minutes. Within the last minute the two sides differ: 30 s left
    // reads as 1 minute, 59 s past as just now.
    const std::pair<int64_t, const char *> cases[] = {
        {9 * DAY, "certificate expires in 9 days"},
        {3 * DAY - 5, "certificate expires in 3 days"},
        {-3 * DAY, "certificate expired 3 days ago"},
        {2 * DAY, "certificate expires in 2 days"},
        {2 * DAY - 1, "certificate expires in 48 hours"},
        {-36 * 3600, "certificate expired 36 hours ago"},
        {1 * 3600, "certificate expires in 60 minutes"},
        {30, "certificate expires in 1 minute"},
        {0, "certificate expired just now"},
        {-59, "certificate expired just now"},
        {-61, "certificate expired 1 minute ago"},
    };
    for (auto [left, expected] : cases) {
        char text[REASON_TEXT_SIZE];
        cert_expiry_text(at + left, at, text);
        EXPECT_STREQ(text, expected) << left;
    }
}

TEST(CertExpiryJudgement, DownExactlyInsideTheLimitOrWhenExpired) {
    const int64_t at = 1'800'000'000;
    // status_before also picks the starting reason: REASON_OK when up, REASON_HTTP_STATUS when
    // down. The latter has nothing to do with certificates, so a row shows whether the judgement
    // replaced it.
    struct Case {
        CertSeen seen;
        double down_within;
        int32_t status_before;
        int32_t status, reason;
    };
    // The limit is inclusive: with 864000 s allowed, an expiry 864000 s away is down and one
    // 864001 s away is up. In the last row not_after is 0; taken as a time it would lie 1800000000
    // s in the past, so staying up shows that it is handled as no certificate.
    const Case cases[] = {
        {{at + 10 * DAY, false}, 10.0 * DAY, STATUS_UP, STATUS_DOWN, REASON_CERT_EXPIRING},
        {{at + 10 * DAY + 1, false}, 10.0 * DAY, STATUS_UP, STATUS_UP, REASON_OK},
        {{at, false}, 0.0, STATUS_UP, STATUS_DOWN, REASON_CERT_EXPIRING},
        {{at + 1, false}, 0.0, STATUS_UP, STATUS_UP, REASON_OK},
        // A result already down for another cause keeps that cause...
        {{at - DAY, false}, 0.0, STATUS_DOWN, STATUS_DOWN, REASON_HTTP_STATUS},
        // ...unless it failed for the expired leaf alone.
        {{at - DAY, true}, 0.0, STATUS_DOWN, STATUS_DOWN, REASON_CERT_EXPIRING},
        {{0, false}, 1e9, STATUS_UP, STATUS_UP, REASON_OK},  // no certificate seen
    };
    for (const Case &c : cases) {
        int32_t status = c.status_before;
        Reason reason;
        set_reason(reason, c.status_before == STATUS_UP ? REASON_OK : REASON_HTTP_STATUS);
        judge_cert_expiry(c.seen, at, c.down_within, status, reason);
        EXPECT_EQ(status, c.status) << c.seen.not_after - at;
        EXPECT_EQ(reason.code, c.reason) << c.seen.not_after - at;
    }
}

// One leaf per kind of certificate, each behind its own server.
class CertProbe : public ::testing::Test {
protected:
    // gtest runs this once, before the first CertProbe test. The expiries come from one clock
    // reading and are kept, since the tests compare them to the second. A slow run does no harm to
    // the texts: 3 days less a few hours still rounds to 3 days.
    static void SetUpTestSuite() {
        const int64_t t = now();
        authority_ = new TestAuthority();
        stranger_ = new TestAuthority("Unknown CA");
        valid_not_after_ = t + 30 * DAY;
        soon_not_after_ = t + 3 * DAY;
        expired_not_after_ = t - 3 * DAY;
        valid_ = new TlsServer(authority_->sign(t - DAY, valid_not_after_));
        soon_ = new TlsServer(authority_->sign(t - DAY, soon_not_after_));
        expired_ = new TlsServer(authority_->sign(t - 10 * DAY, expired_not_after_));
        wrong_name_ = new TlsServer(authority_->sign(t - DAY, valid_not_after_, "DNS:wrong.example"));
        untrusted_ = new TlsServer(stranger_->sign(t - DAY, valid_not_after_));
    }
    static void TearDownTestSuite() {
        for (TlsServer *s : {valid_, soon_, expired_, wrong_name_, untrusted_}) delete s;
        delete authority_;
        delete stranger_;
    }
    // A skip in SetUp keeps the test body from running. One server without a certificate is enough
    // to skip every test of the suite.
    void SetUp() override {
        for (TlsServer *s : {valid_, soon_, expired_, wrong_name_, untrusted_})
            if (!s->running()) GTEST_SKIP() << "openssl cannot make certificates here";
    }

    // Static because gtest builds a new fixture object for each test, while the servers must
    // outlast them all. Their handshake counts therefore carry over from test to test.
    static inline TestAuthority *authority_, *stranger_;
    static inline TlsServer *valid_, *soon_, *expired_, *wrong_name_, *untrusted_;
    static inline int64_t valid_not_after_, soon_not_after_, expired_not_after_;
};

struct Seen {
    int32_t status;
    int32_t reason;
    std::string text;
    int64_t not_after;
};

// Runs one probe and gathers what run_probe writes through its references. The reason is rendered
// into a buffer of REASON_TEXT_SIZE, so the text returned here is already cut to that size. The
// latency is dropped.
Seen probe(int32_t type, const std::string &target, const CheckOptions &options) {
    Seen out{};
    double latency = 0.0;
    Reason reason;
    CertSeen seen;
    run_probe(type, target.c_str(), options, out.status, latency, reason, seen);
    out.reason = reason.code;
    char text[REASON_TEXT_SIZE];
    reason_text(reason, text);
    out.text = text;
    out.not_after = seen.not_after;
    return out;
}

TEST_F(CertProbe, StatusReasonAndExpiryOverHttpsAndTcp) {
    const std::string ca = authority_->ca_file();
    const std::string none;
    // ca_file refers to one of the two strings above, which outlive the table. An empty one leaves
    // the option unset, so the system's trust decides. A down_within of 0 likewise leaves the
    // default, under which a leaf with 3 days left is still up.
    struct Case {
        const char *label;
        TlsServer *server;
        const char *host;
        bool verify;
        const std::string &ca_file;
        double down_within;
        int32_t status, reason;
        const char *http_text, *tcp_text;  // nullptr: the same as http_text
        int64_t not_after;
    };
    const char *no_issuer = "unable to get local issuer certificate";
    // The expiry is expected even where verification refuses the certificate, so a failed check
    // must still report it. Turning verification off forgives an unknown issuer but not an expired
    // leaf. With 3 days or 259200 s left, a limit of 7 days or 604800 s gives down. For a wrong
    // name the HTTPS text is a longer library message cut after 63 characters, while the TCP text
    // depends on whether the host is an address or a name.
    const Case cases[] = {
        {"valid", valid_, "127.0.0.1", true, ca, 0, STATUS_UP, REASON_OK, "ok", nullptr, valid_not_after_},
        {"valid by name", valid_, "localhost", true, ca, 0, STATUS_UP, REASON_OK, "ok", nullptr,
         valid_not_after_},
        {"system trust lacks the CA", valid_, "127.0.0.1", true, none, 0, STATUS_DOWN, REASON_TLS_ERROR,
         no_issuer, nullptr, valid_not_after_},
        {"3 days left, expired is down", soon_, "127.0.0.1", true, ca, 0, STATUS_UP, REASON_OK, "ok", nullptr,
         soon_not_after_},
        {"3 days left, down within 7", soon_, "127.0.0.1", true, ca, 7.0 * DAY, STATUS_DOWN,
         REASON_CERT_EXPIRING, "certificate expires in 3 days", nullptr, soon_not_after_},
        {"30 days left, down within 60", valid_, "127.0.0.1", true, ca, 60.0 * DAY, STATUS_DOWN,
         REASON_CERT_EXPIRING, "certificate expires in 30 days", nullptr, valid_not_after_},
        {"expired", expired_, "127.0.0.1", true, ca, 0, STATUS_DOWN, REASON_CERT_EXPIRING,
         "certificate expired 3 days ago", nullptr, expired_not_after_},
        {"expired, unverified", expired_, "127.0.0.1", false, none, 0, STATUS_DOWN, REASON_CERT_EXPIRING,
         "certificate expired 3 days ago", nullptr, expired_not_after_},
        {"wrong name", wrong_name_, "127.0.0.1", true, ca, 0, STATUS_DOWN, REASON_TLS_ERROR,
         "SSL: no alternative certificate subject name matches target hos", "IP address mismatch",
         valid_not_after_},
        {"wrong name by name", wrong_name_, "localhost", true, ca, 0, STATUS_DOWN, REASON_TLS_ERROR,
         "SSL: no alternative certificate subject name matches target hos", "hostname mismatch",
         valid_not_after_},
        {"untrusted CA", untrusted_, "127.0.0.1", true, ca, 0, STATUS_DOWN, REASON_TLS_ERROR, no_issuer,
         nullptr, valid_not_after_},
        {"untrusted CA, unverified", untrusted_, "127.0.0.1", false, none, 0, STATUS_UP, REASON_OK, "ok",
         nullptr, valid_not_after_},
    };
    for (const Case &c : cases) {
        CheckOptions tls;
        // Set by hand, so the HTTPS run carries it too, although parse_check_options refuses this
        // option for HTTP monitors.
        tls.tls.tls = true;
        tls.http.tls_verify = c.verify;
        if (!c.ca_file.empty()) tls.http.ca_file = c.ca_file;
        if (c.down_within > 0) tls.tls.cert_expiry_down = c.down_within;
        for (int32_t type : {HTTP, TCP_PORT}) {
            const Seen got =
                probe(type, type == HTTP ? c.server->url(c.host) : c.server->target(c.host), tls);
            const std::string label = std::string(c.label) + (type == HTTP ? " (HTTPS)" : " (TCP)");
            EXPECT_EQ(got.status, c.status) << label;
            EXPECT_EQ(got.reason, c.reason) << label;
            EXPECT_EQ(got.text, type == TCP_PORT && c.tcp_text != nullptr ? c.tcp_text : c.http_text)
                << label;
            EXPECT_EQ(got.not_after, c.not_after) << label;
        }
    }
}

TEST_F(CertProbe, OneConnectionPerCheckCarriesTheExpiry) {
    CheckOptions options;
    options.tls.tls = true;
    options.http.ca_file = authority_->ca_file();
    for (int32_t type : {HTTP, TCP_PORT}) {
        // The shared server has already counted the handshakes of earlier tests, so the difference
        // is compared. A second connection made just to read the certificate would give 2.
        const long before = soon_->handshakes();
        const Seen got = probe(type, type == HTTP ? soon_->url() : soon_->target(), options);
        EXPECT_EQ(got.not_after, soon_not_after_) << type;
        EXPECT_EQ(soon_->handshakes() - before, 1) << type;
    }
}

TEST_F(CertProbe, ACaFileIsTrustedAsItNowReads) {
    // The parsed file is kept across checks: one replaced by a rename, or
    // rewritten in place, must be read again before the next verdict.
    ue_test::TempDir dir;
    const std::string ca = dir.file("ca.pem");
    const std::string trusted = ue_test::read_file(authority_->ca_file());
    const std::string stranger = ue_test::read_file(stranger_->ca_file());
    CheckOptions options;
    options.tls.tls = true;
    options.http.ca_file = ca;
    // Probes over HTTPS and then TCP and joins each status and text, so that one comparison covers
    // both paths. The options stay the same between calls; what changes is the file behind the
    // path.
    const auto verdicts = [&] {
        std::string both;
        for (int32_t type : {HTTP, TCP_PORT}) {
            const Seen got = probe(type, type == HTTP ? valid_->url() : valid_->target(), options);
            both += std::to_string(got.status) + ":" + got.text + ";";
        }
        return both;
    };
    const std::string up = "1:ok;1:ok;";
    const std::string untrusted =
        "0:unable to get local issuer certificate;0:unable to get local issuer certificate;";
    ue_test::write_file(ca, trusted);
    EXPECT_EQ(verdicts(), up);
    ue_test::write_file(dir.file("next.pem"), stranger);
    ASSERT_EQ(std::rename(dir.file("next.pem").c_str(), ca.c_str()), 0);
    EXPECT_EQ(verdicts(), untrusted) << "replaced by a rename";
    ue_test::write_file(ca, trusted);
    EXPECT_EQ(verdicts(), up) << "rewritten in place";
    // With the file gone, a parsed copy kept from before must not answer for it. The two paths
    // report the failure in different words.
    ASSERT_EQ(std::remove(ca.c_str()), 0);
    EXPECT_EQ(verdicts(), "0:error setting certificate file: " + ca + ";0:CA file cannot be read;");
}

TEST_F(CertProbe, ChecksOnManyThreadsShareTheStoresWhileTheFileIsReplaced) {
    // Every check verifies with a store that other threads hold, while the
    // file behind one is swapped and parsed again: each verdict must stay
    // what a lone check gives.
    ue_test::TempDir dir;
    const std::string ca = dir.file("ca.pem");
    const std::string trusted = ue_test::read_file(authority_->ca_file());
    ue_test::write_file(ca, trusted);
    CheckOptions with_file;
    with_file.tls.tls = true;
    with_file.http.ca_file = ca;
    // The system's trust lacks the test's CA, so these options must give DOWN while with_file
    // gives UP. A mix-up of the two stores would show in either direction.
    CheckOptions system;
    system.tls.tls = true;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            // t is captured by value, since the loop moves on while the thread runs. Threads 0 to
            // 2 use the file and thread 3 the system's trust, with 8 probes each, half HTTPS and
            // half TCP.
            const CheckOptions &options = t == 3 ? system : with_file;
            for (int i = 0; i < 8; i++) {
                const int32_t type = i % 2 == 0 ? HTTP : TCP_PORT;
                const Seen got = probe(type, type == HTTP ? valid_->url() : valid_->target(), options);
                if (got.status != (t == 3 ? STATUS_DOWN : STATUS_UP)) wrong++;
            }
        });
    // Each swap brings the same content, so no verdict may change. The rename lets a reader find
    // either the old file or the new one whole, where a rewrite could be caught half done.
    for (int i = 0; i < 8; i++) {
        ue_test::write_file(dir.file("next.pem"), trusted);
        ASSERT_EQ(std::rename(dir.file("next.pem").c_str(), ca.c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CertProbe, PlainTcpAndPlainHttpMakeNoHandshake) {
    // Without the option a TLS port is only connected to, and an http://
    // URL never reaches a certificate.
    const Seen tcp = probe(TCP_PORT, valid_->target(), default_check_options());
    EXPECT_EQ(tcp.status, STATUS_UP);
    // The server's leaf has an expiry, so 0 shows that no handshake took place.
    EXPECT_EQ(tcp.not_after, 0);
    ue_test::HttpServer plain([](httplib::Server &s) { s.Get("/", [](auto &, auto &) {}); });
    const Seen http = probe(HTTP, plain.url(), default_check_options());
    EXPECT_EQ(http.status, STATUS_UP);
    EXPECT_EQ(http.not_after, 0);
}

TEST(TcpHandshake, FailsWithinItsWaitOrWithTheLibrarysText) {
    CheckOptions tls;
    tls.tls.tls = true;
    tls.timeout = 0.3;
    // A listener that never answers: the handshake's own limit decides.
    ue_test::TcpListener silent;
    // The kernel completes the connect from the listen queue without an accept, so the probe gets
    // past it and then waits for an answer to its greeting.
    const Seen stalled = probe(TCP_PORT, silent.target(), tls);
    EXPECT_EQ(stalled.status, STATUS_DOWN);
    EXPECT_EQ(stalled.reason, REASON_TIMEOUT);
    EXPECT_EQ(stalled.text, "no TLS handshake within 0.3 s");
    // A server that speaks plain HTTP answers the greeting with text.
    ue_test::HttpServer plain([](httplib::Server &s) { s.Get("/", [](auto &, auto &) {}); });
    const Seen wrong = probe(TCP_PORT, plain.host_port(""), tls);
    EXPECT_EQ(wrong.status, STATUS_DOWN);
    EXPECT_EQ(wrong.reason, REASON_TLS_ERROR);
    // The wording belongs to the TLS library and can differ between its releases, so the test asks
    // for a text that is neither empty nor the general one.
    EXPECT_FALSE(wrong.text.empty());
    EXPECT_NE(wrong.text, "TLS error");
    EXPECT_EQ(wrong.not_after, 0);
}

TEST(TcpHandshake, APeerGoneBeforeTheGreetingIsAnErrorNotASignal) {
    // Writing to a closed peer raises SIGPIPE, which by default ends the
    // whole process, test and host alike.
    int pair[2];
    // A local socket pair makes the failure certain: with the other end closed, the first write
    // fails at once. Over TCP a first write can still succeed before the reset comes back.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    int32_t status = -1;
    Reason reason;
    CertSeen seen;
    tls_handshake(pair[0], "localhost", CertPolicy{}, 1000, 1.0, status, reason, seen);
    // The descriptor stays the caller's to close, even after a failed handshake.
    close(pair[0]);
    EXPECT_EQ(status, STATUS_DOWN);
    EXPECT_NE(reason.code, REASON_OK);
    EXPECT_EQ(seen.not_after, 0);
}

TEST(TlsOptions, ParsedForTheTypesTheyServe) {
    // Rows pair by index with messages, so both arrays must keep the same order and length. The
    // first two are refused for the monitor type, the last two for the value, which is quoted back
    // as it stood in the JSON: -1 bare, "14d" with its quotes.
    const std::pair<int32_t, const char *> refused[] = {
        {HTTP, R"({"tls": true})"},
        {DNS, R"({"cert_expiry_warn": 86400})"},
        {TCP_PORT, R"({"cert_expiry_down": -1})"},
        {HTTP, R"({"cert_expiry_warn": "14d"})"},
    };
    const char *messages[] = {
        R"(option "tls" is for TCP_PORT monitors)",
        R"(option "cert_expiry_warn" is for HTTP and TCP_PORT monitors)",
        R"("cert_expiry_down": -1 is not a number of seconds from 0 to 315360000)",
        R"("cert_expiry_warn": "14d" is not a number of seconds from 0 to 315360000)",
    };
    for (std::size_t i = 0; i < std::size(refused); i++) {
        OptionsRef result;
        std::string message;
        EXPECT_FALSE(parse_check_options(refused[i].second, refused[i].first, false, result, message));
        EXPECT_EQ(message, messages[i]);
    }
    OptionsRef result;
    std::string message;
    ASSERT_TRUE(parse_check_options(R"({"cert_expiry_down": 0, "tls": true, "tls_verify": false,)"
                                    R"( "cert_expiry_warn": 1209600.5})",
                                    TCP_PORT, false, result, message))
        << message;
    ASSERT_NE(result, nullptr);
    // The stored JSON has its own order, whatever the input's: cert_expiry_down came first there
    // and is last here. The half second and the 0 at the lower end of the range both survive.
    EXPECT_EQ(result->clear_json, R"({"tls_verify":false,"tls":true,"cert_expiry_warn":1209600.5,)"
                                  R"("cert_expiry_down":0})");
}

// The expiry through the engine's own calls: the check that reads it, the
// view that shows it, monitors.json that keeps it across a restart.
class CertExpiryKept : public ue_test::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        not_after_ = now() + 3 * DAY;
        server_ = std::make_unique<TlsServer>(authority_.sign(now() - DAY, not_after_));
        if (!server_->running()) GTEST_SKIP() << "openssl cannot make certificates here";
    }
    // Builds a JSON object that begins with the CA file. The text in more goes in before the
    // closing brace and so must start with a comma.
    std::string options(const std::string &more = "") const {
        return R"({"ca_file": ")" + authority_.ca_file() + R"(")" + more + "}";
    }
    // Packs both results into one number for a single comparison: status 1 with reason r gives 100
    // + r, and dividing by 100 gives the status back. This needs reasons from 0 to 99. If the call
    // filled in neither, the result is -101.
    static int32_t check(const std::string &id, std::string &text) {
        int32_t status = -1, reason = -1;
        double latency = 0;
        char buffer[UPTIME_REASON_TEXT_SIZE] = {};
        EXPECT_EQ(uptime_check_now_reason(id.c_str(), &status, &latency, &reason, buffer), 0);
        text = buffer;
        return status * 100 + reason;
    }
    static std::string view(const std::string &id) { return uptime_get_monitor_json(id.c_str()); }
    // The form used in the view, without a space after the colon. monitors.json has one there, so
    // the test spells that form out itself.
    std::string expiry_member() const { return "\"tls_cert_expiry\":" + std::to_string(not_after_); }

    // Declared before server_, so that it is destroyed after the server that uses its certificate.
    TestAuthority authority_;
    std::unique_ptr<TlsServer> server_;
    int64_t not_after_ = 0;
};

TEST_F(CertExpiryKept, ReadByEveryCheckShownAndKeptUntilTheMonitorStopsSpeakingTls) {
    const std::string web = add_monitor("web", HTTP, server_->url());
    const std::string mail = add_monitor("mail", TCP_PORT, server_->target());
    // The web monitor is down within 604800 s, or 7 days, so the leaf with 3 days left takes it
    // down. The mail monitor has no such limit and stays up, which shows that the expiry is
    // recorded in both outcomes.
    ASSERT_EQ(
        uptime_monitor_set_options(web.c_str(), options(R"(, "cert_expiry_down": 604800)").c_str(), nullptr),
        0);
    ASSERT_EQ(uptime_monitor_set_options(mail.c_str(), options(R"(, "tls": true)").c_str(), nullptr), 0);
    EXPECT_EQ(view(web).find("tls_cert_expiry"), std::string::npos) << "absent before any check";

    std::string text;
    EXPECT_EQ(check(web, text), STATUS_DOWN * 100 + REASON_CERT_EXPIRING);
    EXPECT_EQ(text, "certificate expires in 3 days");
    EXPECT_EQ(check(mail, text), STATUS_UP * 100 + REASON_OK);
    for (const std::string &id : {web, mail})
        EXPECT_NE(view(id).find(expiry_member()), std::string::npos) << id;
    EXPECT_NE(
        std::string(uptime_get_heartbeats_detail_json(web.c_str(), 1)).find("\"reason\":\"cert_expiring\""),
        std::string::npos);

    ASSERT_EQ(uptime_save_state(), 0);
    EXPECT_NE(ue_test::read_file(dir_.file("monitors.json"))
                  .find("\"tls_cert_expiry\": " + std::to_string(not_after_)),
              std::string::npos);
    // With the server gone, the expiry shown after the restart cannot come from a new handshake.
    server_.reset();
    restart();
    EXPECT_NE(view(web).find(expiry_member()), std::string::npos);
    // A check that reaches no certificate keeps the one seen last...
    EXPECT_EQ(check(mail, text) / 100, STATUS_DOWN);
    EXPECT_NE(view(mail).find(expiry_member()), std::string::npos);
    // ...until the monitor makes no TLS connection at all.
    ASSERT_EQ(uptime_monitor_set_options(mail.c_str(), options().c_str(), nullptr), 0);
    check(mail, text);
    EXPECT_EQ(view(mail).find("tls_cert_expiry"), std::string::npos);
    ASSERT_EQ(uptime_save_state(), 0);
    const std::string file = ue_test::read_file(dir_.file("monitors.json"));
    // The first and the last place found are the same when the member stands once in the file.
    EXPECT_EQ(file.find("tls_cert_expiry"), file.rfind("tls_cert_expiry")) << "the web monitor's alone";
}

}  // namespace
