// The status-change event: its exact bytes, and the one request that
// carries it to a loopback receiver.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "checks/webhook.h"
#include "support/fixtures.h"
#include "support/http_servers.h"

namespace {

using namespace ue;
using ue_test::ReceiverReply;
using ue_test::WebhookReceiver;

// Pins down the event's text and then the request that delivers it. The payload tests build the
// text directly and cut out the part in question with small helpers. The sending tests call
// send_status_webhook against a local receiver and look at it right after the call, so the request
// must be over when the call returns. CapturedStream shows whether anything reached a standard
// stream meanwhile.
const char ID[] = "0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8";

std::string payload(const char *name, int32_t status, double latency, int64_t timestamp = 1700000000) {
    return build_status_payload(ID, name, status, latency, timestamp);
}

// Sends what the process writes to one of its standard streams into a file
// while it lives.
class CapturedStream {
public:
    // Flushing first sends text already buffered to the old target, not into the capture. dup
    // keeps that target open, and dup2 then makes fd_ refer to the file, whose first descriptor is
    // no longer needed.
    explicit CapturedStream(int fd) : fd_(fd), path_(dir_.file("captured")) {
        std::fflush(nullptr);
        saved_ = dup(fd_);
        const int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(file, fd_);
        close(file);
    }
    ~CapturedStream() { restore(); }
    // Ends the capture before reading, so that later failure messages go to the real stream. A
    // second call reads the same file again.
    std::string text() {
        restore();
        return ue_test::read_file(path_);
    }

private:
    // Flushes while fd_ still points at the file, or buffered output would miss the capture.
    // saved_ becomes -1 once the stream is back, so a further call, such as the destructor's, does
    // nothing.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_;
    // Must stand before path_, whose initialiser uses it: members are built in the order of
    // declaration.
    ue_test::TempDir dir_;
    std::string path_;
    int saved_ = -1;
};

TEST(WebhookPayload, SevenMembersOnOneLine) {
    EXPECT_EQ(payload("web", 1, 12.5),
              "{\"event\":\"status_change\",\"monitor_id\":\"0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8\","
              "\"name\":\"web\",\"status\":1,\"status_text\":\"UP\",\"latency_ms\":12.50,"
              "\"timestamp\":1700000000}");
    EXPECT_EQ(payload("web", 0, 0.0, -5),
              "{\"event\":\"status_change\",\"monitor_id\":\"0b1c2d3e-4f50-4a61-8b72-93a4b5c6d7e8\","
              "\"name\":\"web\",\"status\":0,\"status_text\":\"DOWN\",\"latency_ms\":0.00,"
              "\"timestamp\":-5}");
}

// The tail of the payload from "status" on.
std::string status_tail(int32_t status, double latency) {
    // The search includes the closing quote and the colon, so status_change does not match.
    const std::string text = payload("n", status, latency, 9);
    return text.substr(text.find("\"status\":"));
}

TEST(WebhookPayload, StatusAndLatencyForms) {
    // A status of 2 or -3 keeps its number but reads DOWN. Latency has two decimals and no
    // exponent, even for 1e7. 5000.995 gives 5000.99 because the nearest double lies just below
    // the half.
    const struct {
        int32_t status;
        double latency;
        const char *tail;
    } cases[] = {
        {1, 0.1, "\"status\":1,\"status_text\":\"UP\",\"latency_ms\":0.10,\"timestamp\":9}"},
        {1, 1234.5678, "\"status\":1,\"status_text\":\"UP\",\"latency_ms\":1234.57,\"timestamp\":9}"},
        {0, 0.004, "\"status\":0,\"status_text\":\"DOWN\",\"latency_ms\":0.00,\"timestamp\":9}"},
        {0, 5000.995, "\"status\":0,\"status_text\":\"DOWN\",\"latency_ms\":5000.99,\"timestamp\":9}"},
        {0, 1e7, "\"status\":0,\"status_text\":\"DOWN\",\"latency_ms\":10000000.00,\"timestamp\":9}"},
        {2, 1.0, "\"status\":2,\"status_text\":\"DOWN\",\"latency_ms\":1.00,\"timestamp\":9}"},
        {-3, 1.0, "\"status\":-3,\"status_text\":\"DOWN\",\"latency_ms\":1.00,\"timestamp\":9}"},
    };
    for (const auto &c : cases) EXPECT_EQ(status_tail(c.status, c.latency), c.tail) << c.latency;
}

// The name as it appears between "name": and the next member.
std::string name_field(const char *name) {
    const std::string text = payload(name, 1, 1.0);
    // The 7 skips the key and its colon, so the name web comes back with its quotes still around
    // it.
    const auto start = text.find("\"name\":") + 7;
    return text.substr(start, text.find(",\"status\":") - start);
}

TEST(WebhookPayload, StringsAreEscapedAndOtherBytesKept) {
    // Newline, tab and their like have short escapes; the other control bytes take four
    // hexadecimal digits in lower case. The byte 0xff is not valid UTF-8 and still passes
    // unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir", R"("C:\\dir")"},
        {"a\nb\rc\td\be\ff", R"("a\nb\rc\td\be\ff")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f/\xc3\xa9\xff", "\"\x7f/\xc3\xa9\xff\""},  // DEL, solidus and high bytes pass as they are
        {"", R"("")"},
    };
    for (auto [name, expected] : cases) EXPECT_EQ(name_field(name), expected) << name;
}

TEST(WebhookPayload, IsNeverCutHoweverLongEscapingMakesIt) {
    // Each control byte grows to six when escaped: 36 and 127 of them make 216 + 762 = 978 bytes,
    // and the rest of the payload takes the text past 1023.
    const std::string id(36, '\x01');
    const std::string name(127, '\x02');
    const std::string text = build_status_payload(id.c_str(), name.c_str(), 1, 1.0, 1);
    EXPECT_GT(text.size(), 1023u);
    std::string escaped_name;
    for (int i = 0; i < 127; i++) escaped_name += "\\u0002";
    EXPECT_NE(text.find("\"name\":\"" + escaped_name + "\",\"status\":1,"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
}

// A minimal locale whose decimal separator is a comma, made on the spot
// (no such locale need be installed).
bool use_comma_locale(const ue_test::TempDir &dir) {
    ue_test::write_file(dir.file("comma.def"),
                        "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3\nEND LC_NUMERIC\n");
    const std::string make = "localedef -c -i '" + dir.file("comma.def") + "' -f ANSI_X3.4-1968 '" +
                             dir.file("comma") + "' >/dev/null 2>&1";
    // A localedef that runs and fails is not noticed here but by setlocale below, which then
    // returns null.
    if (std::system(make.c_str()) == -1) return false;
    // glibc looks for locales in LOCPATH. The variable is needed for the setlocale call alone, but
    // the locale stays in force for the whole process until the caller resets it.
    setenv("LOCPATH", dir.path().c_str(), 1);
    const bool set = std::setlocale(LC_ALL, "comma") != nullptr;
    unsetenv("LOCPATH");
    return set;
}

TEST(WebhookPayload, LatencyKeepsItsFullStopUnderACommaLocale) {
    ue_test::TempDir dir;
    if (!use_comma_locale(dir)) GTEST_SKIP() << "cannot make a locale with a decimal comma here";
    char shown[16];
    std::snprintf(shown, sizeof shown, "%.2f", 1234.5);
    const std::string tail = status_tail(1, 1234.5);
    // Reset before the first assertion, because a failed ASSERT leaves the test at once and the
    // comma would stay for the tests that follow.
    std::setlocale(LC_ALL, "C");
    ASSERT_STREQ(shown, "1234,50");  // the locale is in force for the formatting that heeds it
    EXPECT_EQ(tail, "\"status\":1,\"status_text\":\"UP\",\"latency_ms\":1234.50,\"timestamp\":9}");
}

TEST(WebhookSend, PostsThePayloadWithItsHeaders) {
    WebhookReceiver receiver;
    send_status_webhook(receiver.url().c_str(), ID, "api \"eu\"", 0, 1234.5678, 1700000123);
    const auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/hook");
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].user_agent, "velmaran-uptime-engine/1.0");
    EXPECT_EQ(requests[0].body, build_status_payload(ID, "api \"eu\"", 0, 1234.5678, 1700000123));
}

TEST(WebhookSend, ErrorsAndRedirectsGetNoSecondRequest) {
    // A client that follows redirects would typically turn the 302 into a GET of /again and repeat
    // the POST for the 307. Either would show as a second request.
    for (ReceiverReply reply :
         {ReceiverReply{500, "", "", nullptr}, ReceiverReply{302, "", "/again", nullptr},
          ReceiverReply{307, "", "/again", nullptr}}) {
        WebhookReceiver receiver(reply);
        send_status_webhook(receiver.url().c_str(), ID, "n", 1, 1.0, 1);
        const auto requests = receiver.requests();
        ASSERT_EQ(requests.size(), 1u) << reply.status;
        EXPECT_EQ(requests[0].path, "/hook");
    }
}

TEST(WebhookSend, ReceiverBodyReachesNeitherStandardStream) {
    WebhookReceiver receiver(ReceiverReply{200, "ok \x1b[2J\x1b]0;owned\x07", "", nullptr});
    CapturedStream out(1), err(2);
    send_status_webhook(receiver.url().c_str(), ID, "n", 1, 1.0, 1);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(receiver.requests().size(), 1u);
}

TEST(WebhookSend, EndlessReceiverBodyIsCutShort) {
    // "Endless" up to a bound that keeps a broken engine from filling the disk.
    constexpr std::size_t kServeAtMost = 256u << 20;
    std::atomic<std::size_t> served{0};
    std::atomic<int> requests{0};
    ue_test::HttpServer receiver([&](httplib::Server &s) {
        s.Post("/hook", [&](const httplib::Request &, httplib::Response &r) {
            requests++;
            // The provider is called again for each piece: true asks for more, false ends the
            // response. At 16384 bytes a piece, the bound of 268435456 is reached after 16384
            // pieces.
            r.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink &sink) {
                static const std::string chunk(16384, 'x');
                if (served >= kServeAtMost) {
                    sink.done();
                    return true;
                }
                if (!sink.write(chunk.data(), chunk.size())) return false;  // the engine hung up
                served += chunk.size();
                return true;
            });
        });
    });
    CapturedStream out(1), err(2);
    send_status_webhook(receiver.url("/hook").c_str(), ID, "n", 1, 1.0, 1);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(requests.load(), 1);
    // The engine stops reading after a small amount: what the server got
    // out is that plus what the loopback socket buffers hold.
    EXPECT_LT(served.load(), 32u << 20);
}

TEST(WebhookSend, EmptyUrlOrOtherSchemeSendsNothing) {
    ue_test::TempDir dir;
    const std::string secret = dir.file("secret");
    ue_test::write_file(secret, "not for the receiver");
    ue_test::TcpListener ftp;
    CapturedStream captured(1);
    // Each scheme would leave its own trace: the secret's text on standard output, a file created
    // or overwritten, or a connection waiting at the listener.
    for (const std::string &url : {std::string(), "file://" + secret, "file://" + dir.file("new"),
                                   "ftp://" + ftp.target() + "/x", "gopher://" + ftp.target() + "/"})
        send_status_webhook(url.c_str(), ID, "n", 1, 1.0, 1);
    EXPECT_EQ(captured.text(), "");  // the file was not read back
    EXPECT_EQ(ue_test::read_file(secret), "not for the receiver");
    EXPECT_FALSE(ue_test::path_exists(dir.file("new")));
    EXPECT_FALSE(ftp.has_pending_connection());
}

}  // namespace
