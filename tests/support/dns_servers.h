// DNS servers for tests on loopback: dnsmasq answering for a zone from
// records of the test's choosing, and a UDP port where a server never
// answers. dnsmasq runs in the foreground as a child of the test, on a port
// free at its start, never as a system service.
#ifndef UPTIME_TESTS_SUPPORT_DNS_SERVERS_H
#define UPTIME_TESTS_SUPPORT_DNS_SERVERS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ue_test {

// Where dnsmasq answers and for which zone.
struct DnsmasqPlace {
    std::string zone = "example.test";
    bool ipv6 = false;  // also on [::1]
    int port = 0;       // 0: one free at the start
};

// dnsmasq on 127.0.0.1 (and [::1]), authoritative for the zone with the
// name servers ns1 and ns2 of the zone, answering from `records`:
// dnsmasq's own options, such as "--host-record=www.example.test,192.0.2.10"
// or "--mx-host=example.test,mail.example.test,10". Names outside the zone
// are refused (it has no upstream server). Stopped when destroyed. When it
// could not start, running() is false and output() holds dnsmasq's words.
// Needs no test framework, so benchmarks use it too.
class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::string> &records, const DnsmasqPlace &place = {});
    ~Dnsmasq();
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;
    bool running() const { return pid_ > 0; }
    int port() const { return port_; }
    // "127.0.0.1:<port>" and "[::1]:<port>".
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string address6() const { return "[::1]:" + std::to_string(port_); }
    // What dnsmasq wrote to its standard output and error so far.
    std::string output() const;

private:
    bool start(const std::vector<std::string> &arguments, const DnsmasqPlace &place);
    void stop();
    std::string output_path_;  // removed when destroyed
    pid_t pid_ = -1;
    int port_ = -1;
};

// A UDP socket bound on 127.0.0.1 that reads nothing: questions sent to it
// stay unanswered. bound() is false when no socket could be had.
class SilentUdpServer {
public:
    SilentUdpServer();
    bool bound() const { return fd_ >= 0; }
    ~SilentUdpServer();
    SilentUdpServer(const SilentUdpServer &) = delete;
    SilentUdpServer &operator=(const SilentUdpServer &) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace ue_test

#endif  // UPTIME_TESTS_SUPPORT_DNS_SERVERS_H
