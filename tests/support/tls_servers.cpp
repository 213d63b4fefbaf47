/*
 * Runs the openssl command line to build a small certificate authority in a temporary directory,
 * signs leaf certificates with it, and serves one of them over HTTPS on loopback. The
 * TestAuthority constructor lays down the config, index, serial and CA pair that every later
 * sign() reads. sign() hands on a file stem, to which TlsServer adds .crt and .key. Failure
 * travels as an empty stem: TlsServer then starts nothing and its port stays -1.
 */
#include "support/tls_servers.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace ue_test {

namespace {

// Its file names are relative, so openssl must run inside the authority's directory, as run_in()
// arranges. Every leaf has the subject CN=leaf, which unique_subject = no permits; copy_extensions
// carries the requested subjectAltName over into the certificate.
constexpr char CA_CONFIG[] =
    "[ca]\ndefault_ca = own\n[own]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
    "default_md = sha256\npolicy = any\nunique_subject = no\ncopy_extensions = copy\n"
    "[any]\ncommonName = supplied\n";
constexpr char NEW_KEY[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// openssl's date form, "YYYYMMDDHHMMSSZ".
std::string asn1_time(int64_t unix_seconds) {
    const auto t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
    return text;
}

bool run_in(const TempDir &dir, const std::string &command) {
    // The parentheses make the redirection cover the whole command. The path is single-quoted, so
    // it must not contain a single quote itself.
    const std::string line = "cd '" + dir.path() + "' && (" + command + ") >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

}  // namespace

TestAuthority::TestAuthority(const std::string &name) {
    write_file(dir_.file("ca.cnf"), CA_CONFIG);
    write_file(dir_.file("index.txt"), "");
    write_file(dir_.file("serial"), "01\n");
    made_ = run_in(dir_, std::string("openssl req -x509 ") + NEW_KEY + " -subj '/CN=" + name +
                             "' -days 3650 -keyout ca.key -out ca.crt");
}

std::string TestAuthority::sign(int64_t not_before, int64_t not_after, const std::string &san) {
    if (!made_) return "";
    const std::string stem = dir_.file("leaf" + std::to_string(++leaves_));
    const bool ok =
        run_in(dir_, std::string("openssl req -new ") + NEW_KEY + " -subj /CN=leaf -addext subjectAltName=" +
                         san + " -keyout '" + stem + ".key' -out '" + stem + ".csr'") &&
        run_in(dir_, "openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -notext -in '" + stem +
                         ".csr' -out '" + stem + ".crt' -startdate " + asn1_time(not_before) + " -enddate " +
                         asn1_time(not_after));
    return ok ? stem : "";
}

TlsServer::TlsServer(const std::string &stem) {
    if (stem.empty()) return;
    server_ = std::make_unique<httplib::SSLServer>((stem + ".crt").c_str(), (stem + ".key").c_str());
    if (!server_->is_valid()) return;
    server_->Get(".*",
                 [](const httplib::Request &, httplib::Response &r) { r.set_content("hi", "text/plain"); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() before the accept loop has begun would be lost.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
    // The thread exists only once a port was bound; the constructor's early returns leave nothing
    // to stop.
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

long TlsServer::handshakes() const {
    return server_ ? SSL_CTX_sess_accept(server_->ssl_context()) : 0;
}

std::string TlsServer::url(const std::string &host) const {
    return "https://" + target(host) + "/";
}

std::string TlsServer::target(const std::string &host) const {
    return host + ":" + std::to_string(port_);
}

}  // namespace ue_test
