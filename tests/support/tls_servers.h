// Certificates made by openssl while the test runs, and a TLS server on
// loopback that presents one of them: an authority the test can trust
// through a CA file, and leaves it signs for 127.0.0.1 and localhost, each
// with the validity the test asks for.
#ifndef UPTIME_TESTS_SUPPORT_TLS_SERVERS_H
#define UPTIME_TESTS_SUPPORT_TLS_SERVERS_H

#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace ue_test {

// A certificate authority in a directory of its own.
class TestAuthority {
public:
    explicit TestAuthority(const std::string &name = "Test CA");
    // False when openssl could not make it (the tests then skip).
    bool made() const { return made_; }
    // The authority's certificate, for a CA file.
    std::string ca_file() const { return dir_.file("ca.crt"); }
    // Signs a new leaf valid from not_before to not_after (Unix seconds)
    // for the names in san ("IP:127.0.0.1,DNS:localhost" by default) and
    // returns the stem of its files: stem + ".crt" and stem + ".key"; empty
    // on failure.
    std::string sign(int64_t not_before, int64_t not_after,
                     const std::string &san = "IP:127.0.0.1,DNS:localhost");

private:
    TempDir dir_;
    bool made_ = false;
    int leaves_ = 0;
};

// An HTTPS server on 127.0.0.1 answering 200 "hi" at every path, with the
// leaf of the given stem; stopped when destroyed.
class TlsServer {
public:
    explicit TlsServer(const std::string &stem);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;
    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url(const std::string &host = "127.0.0.1") const;
    // TLS handshakes the server has begun so far: its connections.
    long handshakes() const;
    std::string target(const std::string &host = "127.0.0.1") const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;
};

}  // namespace ue_test

#endif  // UPTIME_TESTS_SUPPORT_TLS_SERVERS_H
