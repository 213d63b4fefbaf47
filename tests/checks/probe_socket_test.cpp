// The TCP and DNS probes. Every name looked up here is answered on this
// machine: "localhost" from the hosts file, numeric addresses by the
// resolver itself, and names with a label of more than 63 bytes are refused
// before any query could be sent.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "checks/probes.h"
#include "full_listener.h"
#include "probe_result.h"
#include "support/http_servers.h"

namespace {

using namespace ue;
using ue_test::FullListener;
using ue_test::ProbeResult;

ProbeResult tcp(const std::string &target) {
    return ue_test::probe(TCP_PORT, target);
}

ProbeResult dns(const std::string &host) {
    return ue_test::probe(DNS, host);
}

// Fails locally: one label longer than 63 bytes.
std::string unresolvable(const std::string &prefix = "") {
    return prefix + std::string(64, 'a') + ".invalid";
}

TEST(TcpProbe, ListenerIsUpAndRefusedPortIsDown) {
    ue_test::TcpListener listener;
    ProbeResult up = tcp(listener.target());
    EXPECT_EQ(up.status, STATUS_UP);
    EXPECT_GT(up.latency_ms, 0.0);
    EXPECT_TRUE(listener.has_pending_connection());

    ue_test::ClosedPort closed;
    ProbeResult down = tcp("127.0.0.1:" + std::to_string(closed.port()));
    EXPECT_EQ(down.status, STATUS_DOWN);
    EXPECT_GT(down.latency_ms, 0.0);  // measured: the connect was tried
}

// Listens on the address that "localhost" resolves to first, 127.0.0.1 or
// ::1 depending on the hosts file, since the probe tries only that one.
class FirstLocalhostListener {
public:
    FirstLocalhostListener() {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        if (getaddrinfo("localhost", "0", &hints, &found) != 0 || found == nullptr) return;
        fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (fd_ >= 0 && bind(fd_, found->ai_addr, found->ai_addrlen) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&bound), &length) == 0)
            port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
        freeaddrinfo(found);
    }
    ~FirstLocalhostListener() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

TEST(TcpProbe, HostNameIsResolvedAndSplitAtTheLastColon) {
    FirstLocalhostListener listener;
    ASSERT_GT(listener.port(), 0) << "cannot listen on localhost's first address";
    EXPECT_EQ(tcp("localhost:" + std::to_string(listener.port())).status, STATUS_UP);
}

TEST(TcpProbe, UnbracketedIpv6AddressIsSplitAtItsLastColon) {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    const std::string port = std::to_string(ntohs(addr.sin6_port));
    for (const std::string &target : {"::1:" + port, "0:0:0:0:0:0:0:1:" + port, "::0:1:" + port})
        EXPECT_EQ(tcp(target).status, STATUS_UP) << target;
    close(fd);
}

TEST(TcpProbe, ResolutionFailureIsDownWithNothingMeasured) {
    ue_test::TcpListener listener;
    const std::string port = std::to_string(listener.port());
    // Not a host, a port that no service name matches, an empty host text.
    for (const std::string &target : {unresolvable() + ":" + port, "127.0.0.1:" + port + "x", ":" + port}) {
        ProbeResult p = tcp(target);
        EXPECT_EQ(p.status, STATUS_DOWN) << target;
        EXPECT_EQ(p.latency_ms, 0.0) << target;
    }
}

TEST(TcpProbe, TargetWithoutColonUsesPort80) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(80);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        GTEST_SKIP() << "port 80 on loopback is taken or not ours to bind";
    }
    EXPECT_EQ(tcp("127.0.0.1").status, STATUS_UP);
    close(fd);
}

TEST(TcpProbe, HostTextIsCutTo255AndPortTextTo15Bytes) {
    ue_test::TcpListener listener;
    const std::string port = std::to_string(listener.port());
    // 127.0.0.1 as one hexadecimal number padded to exactly 255 bytes; one
    // more digit would make it a name too long for any lookup.
    std::string host = "0x" + std::string(245, '0') + "7f000001";
    ASSERT_EQ(host.size(), 255u);
    EXPECT_EQ(tcp(host + "1:" + port).status, STATUS_UP);
    // The port padded with zeros to exactly 15 bytes; the byte after the cut
    // would make it an unknown service name.
    std::string padded_port = std::string(15 - port.size(), '0') + port;
    EXPECT_EQ(tcp("127.0.0.1:" + padded_port + "x").status, STATUS_UP);
}

void ignore_signal(int) {}

TEST(TcpProbe, SignalsDuringTheConnectWaitDoNotEndIt) {
    FullListener listener;
    struct sigaction interrupting {};
    interrupting.sa_handler = ignore_signal;  // no SA_RESTART: a blocked poll returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

    std::atomic<bool> done{false};
    int32_t status = -1;
    double latency = -1.0;
    std::thread prober([&] {
        run_probe(TCP_PORT, listener.target().c_str(), status, latency);
        done = true;
    });
    // Interrupt the wait again and again, then let the connection through.
    for (int i = 0; i < 10 && !done; i++) {
        pthread_kill(prober.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool finished_early = done;
    listener.make_room();
    prober.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_FALSE(finished_early);
    EXPECT_EQ(status, STATUS_UP);
    EXPECT_GT(latency, 200.0);
}

// A steady stream of signals (one a millisecond) for as long as the probe
// runs: each interrupted poll waits only for what is left of the 3000 ms,
// so the probe still ends at its limit.
TEST(TcpProbe, AStreamOfSignalsDoesNotStretchTheConnectWait) {
    FullListener listener;  // never makes room: the connect stays pending
    struct sigaction interrupting {};
    interrupting.sa_handler = ignore_signal;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);

    std::atomic<bool> done{false};
    int32_t status = -1;
    double latency = -1.0;
    const auto start = std::chrono::steady_clock::now();
    std::thread prober([&] {
        run_probe(TCP_PORT, listener.target().c_str(), status, latency);
        done = true;
    });
    // Bounded, so that a wait which never ends still lets the test finish.
    const auto stop_at = start + std::chrono::seconds(6);
    while (!done && std::chrono::steady_clock::now() < stop_at) {
        pthread_kill(prober.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    prober.join();
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(status, STATUS_DOWN);
    EXPECT_GE(latency, 2990.0);
    EXPECT_LT(latency, 3500.0);
    EXPECT_LT(elapsed, 3500.0);
}

TEST(DnsProbe, ResolvesTheWholeHostText) {
    ProbeResult up = dns("localhost");
    EXPECT_EQ(up.status, STATUS_UP);
    EXPECT_GT(up.latency_ms, 0.0);
    EXPECT_EQ(dns("127.0.0.1").status, STATUS_UP);
    // With a colon and a port the whole text is the name, which does not
    // resolve (the long port makes sure no query leaves the machine).
    for (const std::string &host :
         {unresolvable(), "localhost:" + std::string(60, '0') + "80", std::string()}) {
        ProbeResult p = dns(host);
        EXPECT_EQ(p.status, STATUS_DOWN) << host;
        EXPECT_EQ(p.latency_ms, 0.0) << host;
    }
}

}  // namespace
