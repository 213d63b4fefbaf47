// The reason each probe gives, for real faults of real peers: loopback HTTP
// and TLS servers, closed and full ports, names that do not exist.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checks/probes.h"
#include "full_listener.h"
#include "probe_result.h"
#include "support/fixtures.h"
#include "support/http_servers.h"

namespace {

using namespace ue;
using ue_test::ProbeResult;

struct Fault {
    const char *name;
    int32_t type;
    std::string target;
    int32_t status;
    int32_t reason;
    std::string text;  // the reason's text; "" checks none
};

// Probes every case at once on threads of their own (the timeouts run
// together), then compares.
void expect_reasons(const std::vector<Fault> &faults) {
    std::vector<ProbeResult> got(faults.size());
    std::vector<std::thread> probes;
    for (std::size_t i = 0; i < faults.size(); i++)
        probes.emplace_back([&, i] { got[i] = ue_test::probe(faults[i].type, faults[i].target); });
    for (auto &t : probes) t.join();
    for (std::size_t i = 0; i < faults.size(); i++) {
        SCOPED_TRACE(faults[i].name);
        EXPECT_EQ(got[i].status, faults[i].status);
        EXPECT_EQ(got[i].reason, faults[i].reason) << got[i].reason_text;
        if (!faults[i].text.empty()) {
            EXPECT_EQ(got[i].reason_text, faults[i].text);
        }
    }
}

// /code/<n> answers n; /loop redirects to itself.
void fault_routes(httplib::Server &s) {
    s.Get(R"(/code/(\d+))",
          [](const httplib::Request &q, httplib::Response &r) { r.status = std::stoi(q.matches[1]); });
    s.Get("/loop", [](const httplib::Request &, httplib::Response &r) {
        r.status = 302;
        r.set_header("Location", "/loop");
    });
}

TEST(ProbeReason, HttpTcpDnsAndUnknownTypes) {
    ue_test::HttpServer server(fault_routes);
    ue_test::ClosedPort closed;
    ue_test::TcpListener silent;  // connects, never answers the request
    ue_test::FullListener full;   // the connect itself gets no answer
    const std::string refused = "127.0.0.1:" + std::to_string(closed.port());
    const std::string missing = "no-such-host.invalid";
    expect_reasons({
        {"HTTP 200", HTTP, server.url("/code/200"), STATUS_UP, REASON_OK, "ok"},
        {"HTTP 500", HTTP, server.url("/code/500"), STATUS_DOWN, REASON_HTTP_STATUS, "HTTP 500"},
        {"HTTP 404", HTTP, server.url("/code/404"), STATUS_DOWN, REASON_HTTP_STATUS, "HTTP 404"},
        {"HTTP redirect loop", HTTP, server.url("/loop"), STATUS_DOWN, REASON_REDIRECT_LIMIT,
         "more than 5 redirects"},
        {"HTTP closed port", HTTP, "http://" + refused + "/", STATUS_DOWN, REASON_CONNECTION_REFUSED,
         "connection refused"},
        {"HTTP no answer", HTTP, "http://" + silent.target() + "/", STATUS_DOWN, REASON_TIMEOUT,
         "no answer within 5 s"},
        {"HTTP no connection", HTTP, "http://" + full.target() + "/", STATUS_DOWN, REASON_CONNECT_TIMEOUT,
         "no connection within 3 s"},
        {"HTTP unknown name", HTTP, "http://" + missing + "/", STATUS_DOWN, REASON_NAME_NOT_FOUND,
         "name not found"},
        {"TCP open", TCP_PORT, silent.target(), STATUS_UP, REASON_OK, "ok"},
        {"TCP closed port", TCP_PORT, refused, STATUS_DOWN, REASON_CONNECTION_REFUSED, "connection refused"},
        {"TCP no connection", TCP_PORT, full.target(), STATUS_DOWN, REASON_CONNECT_TIMEOUT,
         "no connection within 3 s"},
        {"TCP unknown name", TCP_PORT, missing + ":80", STATUS_DOWN, REASON_NAME_NOT_FOUND, "name not found"},
        {"TCP unknown service", TCP_PORT, "127.0.0.1:nosuchservice", STATUS_DOWN, REASON_OTHER, ""},
        {"DNS resolves", DNS, "localhost", STATUS_UP, REASON_OK, "ok"},
        {"DNS unknown name", DNS, missing, STATUS_DOWN, REASON_NAME_NOT_FOUND, "name not found"},
        {"unknown type", 99, "localhost", STATUS_DOWN, REASON_OTHER, "no probe for this type"},
    });
}

// Shell commands that make "c.crt" and "c.key" in the current directory: a
// self-signed certificate valid now, and one that expired in 2020 (openssl
// req takes no dates in the past; its signing tool does).
constexpr char VALID_CERT[] =
    "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 30 -keyout c.key -out c.crt";
constexpr char EXPIRED_CERT[] =
    "touch index.txt && echo 01 > serial && "
    "printf '[ca]\\ndefault_ca = own\\n[own]\\ndatabase = index.txt\\nnew_certs_dir = .\\nserial = serial\\n"
    "default_md = sha256\\npolicy = any\\n[any]\\ncommonName = supplied\\n' > ca.cnf && "
    "openssl req -new -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout c.key -out c.csr && "
    "openssl ca -batch -config ca.cnf -selfsign -keyfile c.key -in c.csr -out c.crt -notext "
    "-startdate 20200101000000Z -enddate 20200102000000Z";

// A TLS server on loopback with a certificate made here by openssl.
class TlsServer {
public:
    explicit TlsServer(const char *make_cert) : cert_(dir_.file("c.crt")), key_(dir_.file("c.key")) {
        const std::string make = "cd " + dir_.path() + " && (" + make_cert + ") >/dev/null 2>&1";
        made_ = std::system(make.c_str()) == 0;
        if (!made_) return;
        server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
        server_->Get(
            "/", [](const httplib::Request &, httplib::Response &r) { r.set_content("hi", "text/plain"); });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        // stop() before the accept loop has begun would be lost.
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsServer() {
        if (!server_) return;
        server_->stop();
        thread_.join();
    }
    bool made() const { return made_ && port_ > 0; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    ue_test::TempDir dir_;
    std::string cert_, key_;
    bool made_ = false;
    int port_ = -1;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
};

TEST(ProbeReason, TlsFailuresGiveTheLibrarysText) {
    TlsServer self_signed(VALID_CERT);
    TlsServer expired(EXPIRED_CERT);
    if (!self_signed.made() || !expired.made()) GTEST_SKIP() << "openssl cannot make certificates here";
    // The chain is checked before the dates, so a certificate no trusted
    // authority signed is named for its chain, expired or not; the text is
    // the TLS library's, without the transfer library's lead-in.
    expect_reasons({
        {"self-signed", HTTP, self_signed.url(), STATUS_DOWN, REASON_TLS_ERROR, "self-signed certificate"},
        {"expired", HTTP, expired.url(), STATUS_DOWN, REASON_TLS_ERROR, "self-signed certificate"},
    });
}

}  // namespace
