// The DNS record check against a real server on loopback: each record type
// with expected values found and missing, names and records that do not
// exist, a server that refuses, one that never answers, and the option
// values the check reads.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checks/probe_dns_records.h"
#include "history/history.h"
#include "support/dns_servers.h"
#include "support/fixtures.h"

namespace {

using namespace ue;

// Nearly every test here that asks a server goes through check(), which turns plain texts into a
// DnsServer and normalized expected values, runs probe_dns_records and gathers the outcome in a
// Result. The DnsRecordCheck tests share one dnsmasq, started once for the suite with
// zone_records(), while the DnsRecordCheckServers tests set up their own server or the lack of
// one. The DnsRecordOptions tests need no network: they compare what the parsing functions accept
// and how they write it back.
struct Result {
    // Still -1 when no check has run; the search list test relies on this to tell that its server
    // did not start.
    int32_t status = -1;
    double latency_ms = -1.0;
    int32_t reason = -1;
    std::string text;
};

// One check of `name` asked of `server` ("address[:port]"; "": the
// system's name servers).
Result check(const std::string &server_text, DnsRecordType type, const std::string &name,
             const std::vector<std::string> &expect = {}, int timeout_ms = 5000) {
    DnsServer server;
    std::string error;
    if (!server_text.empty()) {
        EXPECT_TRUE(parse_dns_server(server_text, server, error)) << error;
    }
    // Expected values are normalized before the query, so the cases can be written with capitals,
    // final dots or long IPv6 forms.
    std::vector<std::string> normalized;
    for (const std::string &value : expect) {
        std::string one;
        EXPECT_TRUE(normalize_dns_expect(type, value, one, error)) << value << ": " << error;
        normalized.push_back(one);
    }
    // The query holds pointers to the local vector and server, so both have to live until
    // probe_dns_records returns.
    DnsRecordQuery query;
    query.type = type;
    query.expect = &normalized;
    query.server = server_text.empty() ? nullptr : &server;
    query.timeout_ms = timeout_ms;
    Result r;
    Reason reason;
    probe_dns_records(name.c_str(), query, r.status, r.latency_ms, reason);
    r.reason = reason.code;
    char text[REASON_TEXT_SIZE];
    reason_text(reason, text);
    r.text = text;
    return r;
}

// Built once, on the first call. www has two A records and one AAAA, and second reaches www
// through two aliases. The big TXT record is split in three because one string inside a TXT record
// holds at most 255 bytes.
const std::vector<std::string> &zone_records() {
    static const std::vector<std::string> records = {
        "--host-record=www.example.test,192.0.2.10,2001:db8::10",
        "--host-record=www.example.test,192.0.2.11",
        "--cname=alias.example.test,www.example.test",
        "--cname=second.example.test,alias.example.test",
        "--mx-host=example.test,mail.example.test,10",
        "--mx-host=example.test,mx2.example.test,20",
        "--txt-record=example.test,v=spf1 -all",
        "--txt-record=example.test,part one,part two",
        // Larger than a UDP answer may be: asked again over TCP.
        "--txt-record=big.example.test," + std::string(250, 'a') + "," + std::string(250, 'b') + "," +
            std::string(250, 'c'),
    };
    return records;
}

class DnsRecordCheck : public ::testing::Test {
protected:
    // One server serves the whole suite. A failed start is not reported here, so each test first
    // asserts running() and shows the server's output.
    static void SetUpTestSuite() { server_ = new ue_test::Dnsmasq(zone_records()); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static ue_test::Dnsmasq *server_;
};
ue_test::Dnsmasq *DnsRecordCheck::server_ = nullptr;

struct Case {
    DnsRecordType type;
    const char *name;
    // When empty, any answer of the type is enough for the check to be up.
    std::vector<std::string> expect;
    int32_t status;
    int32_t reason;
    const char *text;  // null: not compared
};

TEST_F(DnsRecordCheck, EachTypeWithExpectedValuesFoundAndMissing) {
    ASSERT_TRUE(server_->running()) << server_->output();
    using T = DnsRecordType;
    // The strings of one TXT record are compared joined, with nothing between them: 750 characters
    // here, and "part onepart two" in the table.
    const std::string big = std::string(250, 'a') + std::string(250, 'b') + std::string(250, 'c');
    // Cut between characters, the count kept.
    std::string long_value = "x";
    // Each of these characters takes two bytes in UTF-8, so a cut at a fixed byte could split one.
    // The expected text has 15 bytes up to the x, 34 for 17 characters and 13 for the count, 62 in
    // all. The 17 depends on the room a reason text has and must be counted again if that changes.
    for (int i = 0; i < 40; i++) long_value += "\u00e9";
    std::string long_missing = "no TXT answer x";
    for (int i = 0; i < 17; i++) long_missing += "\u00e9";
    long_missing += " (and 1 more)";
    const Case cases[] = {
        {T::a, "www.example.test", {}, STATUS_UP, REASON_OK, nullptr},
        {T::a, "www.example.test", {"192.0.2.11", "192.0.2.10"}, STATUS_UP, REASON_OK, nullptr},
        {T::a,
         "www.example.test",
         {"192.0.2.10", "192.0.2.99"},
         STATUS_DOWN,
         REASON_DNS_MISMATCH,
         "no A answer 192.0.2.99"},
        {T::a, "alias.example.test", {"192.0.2.10"}, STATUS_UP, REASON_OK, nullptr},  // through the alias
        {T::aaaa, "www.example.test", {"2001:DB8:0:0::10"}, STATUS_UP, REASON_OK, nullptr},
        {T::aaaa,
         "www.example.test",
         {"2001:db8::11"},
         STATUS_DOWN,
         REASON_DNS_MISMATCH,
         "no AAAA answer 2001:db8::11"},
        {T::cname, "alias.example.test", {"WWW.example.test."}, STATUS_UP, REASON_OK, nullptr},
        {T::cname,
         "alias.example.test",
         {"mail.example.test"},
         STATUS_DOWN,
         REASON_DNS_MISMATCH,
         "no CNAME answer mail.example.test"},
        {T::cname, "second.example.test", {"alias.example.test"}, STATUS_UP, REASON_OK, nullptr},
        {T::cname,
         "www.example.test",
         {},
         STATUS_DOWN,
         REASON_NAME_NOT_FOUND,
         "no CNAME record for the name"},
        {T::mx, "example.test", {"10 mail.example.test", "mx2.example.test"}, STATUS_UP, REASON_OK, nullptr},
        {T::mx,
         "example.test",
         {"20 mail.example.test"},
         STATUS_DOWN,
         REASON_DNS_MISMATCH,
         "no MX answer 20 mail.example.test"},
        {T::txt, "example.test", {"v=spf1 -all", "part onepart two"}, STATUS_UP, REASON_OK, nullptr},
        {T::txt, "example.test", {"v=spf1"}, STATUS_DOWN, REASON_DNS_MISMATCH, "no TXT answer v=spf1"},
        {T::txt,
         "example.test",
         {long_value, "v=spf1"},
         STATUS_DOWN,
         REASON_DNS_MISMATCH,
         long_missing.c_str()},
        {T::txt, "big.example.test", {big}, STATUS_UP, REASON_OK, nullptr},
        {T::ns, "example.test", {"ns1.example.test", "NS2.example.test"}, STATUS_UP, REASON_OK, nullptr},
        {T::ns,
         "example.test",
         {"ns3.example.test", "ns4.example.test", "ns1.example.test"},
         STATUS_DOWN,
         REASON_DNS_MISMATCH,
         "no NS answer ns3.example.test (and 1 more)"},
        {T::a, "nowhere.example.test", {}, STATUS_DOWN, REASON_NAME_NOT_FOUND, "name not found"},
        {T::mx, "www.example.test", {}, STATUS_DOWN, REASON_NAME_NOT_FOUND, "no MX record for the name"},
        // Outside the zone, with nothing to forward to.
        {T::a, "www.elsewhere.test", {}, STATUS_DOWN, REASON_OTHER, "DNS server refused the query"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(dns_record_type_name(c.type)) + " " + c.name);
        const Result r = check(server_->address(), c.type, c.name, c.expect);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.reason, c.reason) << r.text;
        if (c.text != nullptr) {
            EXPECT_EQ(r.text, c.text);
        }
        EXPECT_GT(r.latency_ms, 0.0);  // an answer came, whatever it said
    }
}

TEST_F(DnsRecordCheck, ManyChecksAtOnceOnDifferentThreads) {
    ASSERT_TRUE(server_->running()) << server_->output();
    std::vector<std::thread> threads;
    // Each thread writes its own element and the counts are read after the joins, so no lock is
    // needed.
    std::vector<int> up(8, 0);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; i++) {
                // Neighbouring threads ask for different types in the same round: thread 0 starts
                // with MX and thread 1 with A. An answer that reached the wrong check would lack
                // the expected value and lower that thread's count.
                const bool mx = (t + i) % 2 == 0;
                const Result r =
                    mx ? check(server_->address(), DnsRecordType::mx, "example.test",
                               {"10 mail.example.test"})
                       : check(server_->address(), DnsRecordType::a, "www.example.test", {"192.0.2.10"});
                if (r.status == STATUS_UP) up[static_cast<std::size_t>(t)]++;
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int count : up) EXPECT_EQ(count, 10);
}

TEST(DnsRecordCheckServers, AServerThatNeverAnswersEndsWithinTheTimeout) {
    ue_test::SilentUdpServer silent;
    ASSERT_TRUE(silent.bound());
    const auto start = std::chrono::steady_clock::now();
    const Result r = check(silent.address(), DnsRecordType::a, "www.example.test", {}, 500);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, STATUS_DOWN);
    EXPECT_EQ(r.reason, REASON_TIMEOUT);
    EXPECT_EQ(r.text, "no DNS answer within 0.5 s");
    // A timeout is still measured: the latency is about the time waited, with 10 ms allowed below
    // the 500.
    EXPECT_GE(r.latency_ms, 490.0);
    // The resolver's own retries alone would wait more than twice as long.
    EXPECT_LT(took, std::chrono::milliseconds(800));
}

TEST(DnsRecordCheckServers, NothingListeningAtTheServersPortIsRefused) {
    int port = 0;
    {
        // Borrows a free port from the system. The inner block closes the socket before the check,
        // so the port number is known but nothing listens there.
        ue_test::SilentUdpServer gone;
        port = std::stoi(gone.address().substr(gone.address().rfind(':') + 1));
    }
    const Result r = check("127.0.0.1:" + std::to_string(port), DnsRecordType::a, "www.example.test");
    EXPECT_EQ(r.status, STATUS_DOWN);
    // UDP has no handshake to refuse; the system reports the closed port with an ICMP message, so
    // this ends as a refusal and not as a timeout.
    EXPECT_EQ(r.reason, REASON_CONNECTION_REFUSED) << r.text;
}

// Tries to bind a UDP socket to ::1. The port stays zero, so the system picks a free one and a
// port in use cannot make the answer false.
bool has_ipv6_loopback() {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return bound;
}

TEST(DnsRecordCheckServers, AnsweredOverIpv6) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    ue_test::Dnsmasq server({"--host-record=www.example.test,192.0.2.10"}, {.ipv6 = true});
    ASSERT_TRUE(server.running()) << server.output();
    // An A record is asked for over IPv6: the address family of the server is independent of the
    // record type.
    const Result r = check(server.address6(), DnsRecordType::a, "www.example.test", {"192.0.2.10"});
    EXPECT_EQ(r.status, STATUS_UP) << r.text;
}

// Runs body on a thread of its own in new network and mount namespaces,
// with loopback up and, for that thread and its children alone,
// /etc/resolv.conf holding `resolv_conf`. False when the system allows no
// such namespaces here.
bool with_own_resolv_conf(const std::string &resolv_conf, const std::function<void()> &body) {
    // Declared outside the thread, so the file is there for as long as the thread has it mounted.
    ue_test::TempDir dir;
    const std::string file = dir.file("resolv.conf");
    ue_test::write_file(file, resolv_conf);
    bool made = false;
    std::thread t([&] {
        // The order matters, and && stops at the first failure. Without the new namespaces, the
        // mounts would change the whole system's view. Without making / private, the bind mount
        // could spread back to the parent namespace. Loopback comes last because it starts down in
        // a new network namespace.
        made = unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
               std::system("ip link set lo up") == 0;
        if (made) body();
    });
    // The thread writes made and uses references to locals of this function, so it has to end
    // before either is read or destroyed.
    t.join();
    return made;
}

TEST(DnsRecordCheckServers, TheSystemsServersAreAskedThroughItsSearchList) {
    // Filled in on the other thread and judged after it has ended, so that a skip or a fatal
    // assertion acts on the test itself and not on the lambda.
    Result found, mismatch, nobody;
    std::string output;
    const bool made = with_own_resolv_conf("nameserver 127.0.0.1\nsearch example.test\n", [&] {
        {
            // Port 53 of this namespace's own loopback, which no one else sees.
            ue_test::Dnsmasq server({"--host-record=www.example.test,192.0.2.10"}, {.port = 53});
            // Copied now because the server is gone by the time the test reports a failed start.
            output = server.output();
            if (!server.running()) return;
            found = check("", DnsRecordType::a, "www", {"192.0.2.10"});
            mismatch = check("", DnsRecordType::a, "www.example.test", {"192.0.2.11"});
        }
        // The block above has ended and its server with it, so the address in resolv.conf now has
        // nothing listening on port 53.
        nobody = check("", DnsRecordType::a, "www.example.test", {}, 2000);
    });
    if (!made) GTEST_SKIP() << "no network and mount namespaces here";
    ASSERT_NE(found.status, -1) << "dnsmasq did not start: " << output;
    EXPECT_EQ(found.status, STATUS_UP) << found.text;
    EXPECT_EQ(mismatch.reason, REASON_DNS_MISMATCH) << mismatch.text;
    EXPECT_EQ(nobody.status, STATUS_DOWN);
    // With the system's servers this is REASON_OTHER, whereas a closed port on a server named in
    // the query gives REASON_CONNECTION_REFUSED.
    EXPECT_EQ(nobody.reason, REASON_OTHER);
    EXPECT_EQ(nobody.text, "no DNS server would answer");
}

TEST(DnsRecordOptions, ServerAddresses) {
    const struct {
        const char *text;
        const char *normalized;  // null: refused
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1:53", "127.0.0.1"},
        {"192.0.2.1:5353", "192.0.2.1:5353"},
        {"::1", "::1"},
        {"2001:db8::1:53", "2001:db8::1:53"},  // unbracketed, every colon is the address's
        {"[2001:DB8::1]", "2001:db8::1"},
        {"[::1]:5353", "[::1]:5353"},
        {"dns.example.test", nullptr},
        {"dns.example.test:53", nullptr},
        {"", nullptr},
        {"127.0.0.1:", nullptr},
        {"127.0.0.1:0", nullptr},
        {"127.0.0.1:65536", nullptr},
        {"127.0.0.1:5x", nullptr},
        {"[::1", nullptr},
        {"[::1]5353", nullptr},
        {"[127.0.0.1]:53", nullptr},
        {"fe80::1%lo", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DnsServer server;
        std::string error;
        const bool ok = parse_dns_server(c.text, server, error);
        EXPECT_EQ(ok, c.normalized != nullptr) << error;
        // Both are tested because the EXPECT above does not stop the test: a text accepted by
        // mistake would otherwise be compared with a null pointer.
        if (ok && c.normalized != nullptr) {
            EXPECT_EQ(dns_server_text(server), c.normalized);
        }
        if (!ok) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(DnsRecordOptions, ExpectedValuesAreWrittenAsAnswersAre) {
    using T = DnsRecordType;
    const struct {
        T type;
        const char *value;
        const char *normalized;  // null: refused
    } cases[] = {
        {T::a, "192.0.2.1", "192.0.2.1"},
        {T::a, "192.0.2.256", nullptr},
        {T::a, "2001:db8::1", nullptr},
        {T::aaaa, "2001:0DB8::0001", "2001:db8::1"},
        {T::aaaa, "192.0.2.1", nullptr},
        {T::cname, "WWW.Example.Test.", "www.example.test"},
        {T::cname, "", nullptr},
        {T::cname, ".", "."},
        {T::ns, "ns1.example.test..", nullptr},
        {T::ns, ".example.test", nullptr},
        {T::mx, "mail.example.test..", nullptr},
        {T::mx, "10 mail..example.test", nullptr},
        {T::ns, "ns 1.example.test", nullptr},
        {T::mx, "Mail.Example.Test", "mail.example.test"},
        {T::mx, "010  Mail.Example.Test.", "10 mail.example.test"},
        {T::mx, "65536 mail.example.test", nullptr},
        {T::mx, "ten mail.example.test", nullptr},
        {T::mx, "10 ", nullptr},
        {T::txt, "Case Kept. ", "Case Kept. "},
    };
    // Host names lose capitals and one final dot; a second dot leaves an empty label and is
    // refused, while "." alone, the root, is kept. For MX, "010  Mail.Example.Test." loses its
    // leading zero and the extra space, and "10 " is refused for want of a host. TXT values keep
    // their case, final dot and trailing space.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(dns_record_type_name(c.type)) + " " + c.value);
        std::string normalized;
        std::string error;
        const bool ok = normalize_dns_expect(c.type, c.value, normalized, error);
        EXPECT_EQ(ok, c.normalized != nullptr) << error;
        if (ok && c.normalized != nullptr) {
            EXPECT_EQ(normalized, c.normalized);
        }
    }
}

TEST(DnsRecordOptions, RecordTypes) {
    DnsRecordType type = DnsRecordType::none;
    // Lower case is accepted, but the name is written back in capitals.
    EXPECT_TRUE(parse_dns_record_type("mx", type));
    EXPECT_EQ(type, DnsRecordType::mx);
    EXPECT_STREQ(dns_record_type_name(type), "MX");
    for (const char *name : {"A", "AAAA", "CNAME", "MX", "TXT", "NS"}) {
        EXPECT_TRUE(parse_dns_record_type(name, type)) << name;
        EXPECT_STREQ(dns_record_type_name(type), name);
    }
    // The name has to match whole: "A " and "AAAAA" begin with a known type and are still refused.
    for (const char *bad : {"", "SRV", "PTR", "A ", "AAAAA"})
        EXPECT_FALSE(parse_dns_record_type(bad, type)) << bad;
}

}  // namespace
