// The DNS record check against dnsmasq on loopback at 1, 4 and 16 threads:
// the whole check (a resolver channel of its own, one A query with one
// expected value), the channel alone (made, pointed at the server, let go),
// and the baseline doing the least with the same bytes: the query the
// resolver library forms, sent on a fresh connected UDP socket, one answer
// read. Counters: checks per second and user + system CPU per check of this
// process (dnsmasq runs as a child, its CPU not counted).
#include <ares.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "checks/probe_dns_records.h"
#include "support/bench_support.h"
#include "support/dns_servers.h"

namespace {

ue_test::Dnsmasq *s_server = nullptr;
ue::DnsServer s_address;
const std::vector<std::string> s_expect = {"192.0.2.10"};
double s_cpu_start = 0.0;

void start_run(const benchmark::State &) {
    s_cpu_start = bench::process_cpu_seconds();
}

void finish_run(benchmark::State &state) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    const double checks = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us_per_check"] = (bench::process_cpu_seconds() - s_cpu_start) * 1e6 / checks;
}

void BM_check(benchmark::State &state) {
    ue::DnsRecordQuery query;
    query.type = ue::DnsRecordType::a;
    query.expect = &s_expect;
    query.server = &s_address;
    for (auto _ : state) {
        int32_t status = STATUS_DOWN;
        double latency = 0.0;
        ue::Reason reason;
        ue::probe_dns_records("www.example.test", query, status, latency, reason);
        if (status != STATUS_UP) {
            state.SkipWithError("the check did not come up");
            break;
        }
    }
    finish_run(state);
}

void BM_channel(benchmark::State &state) {
    for (auto _ : state) {
        ares_channel channel = nullptr;
        ares_options options{};
        if (ares_init_options(&channel, &options, 0) != ARES_SUCCESS) {
            state.SkipWithError("no channel");
            break;
        }
        ares_addr_port_node node{};
        node.family = AF_INET;
        std::memcpy(&node.addr, s_address.address, 4);
        node.udp_port = node.tcp_port = s_address.port;
        ares_set_servers_ports(channel, &node);
        ares_destroy(channel);
    }
    finish_run(state);
}

bool raw_exchange(const unsigned char *question, int length) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, s_address.address, 4);
    to.sin_port = htons(s_address.port);
    unsigned char answer[512];
    pollfd pfd{fd, POLLIN, 0};
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
                    send(fd, question, static_cast<std::size_t>(length), 0) == length &&
                    poll(&pfd, 1, 5000) == 1 && recv(fd, answer, sizeof answer, 0) > 12;
    close(fd);
    return ok;
}

void BM_raw(benchmark::State &state) {
    unsigned char *question = nullptr;
    int length = 0;
    if (ares_create_query("www.example.test", ns_c_in, ns_t_a,
                          static_cast<unsigned short>(state.thread_index() + 1), 1, &question, &length,
                          0) != ARES_SUCCESS) {
        state.SkipWithError("no query");
        return;
    }
    for (auto _ : state) {
        if (!raw_exchange(question, length)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    ares_free_string(question);
    finish_run(state);
}

}  // namespace

int main(int argc, char **argv) {
    ares_library_init(ARES_LIB_INIT_ALL);
    ue_test::Dnsmasq server({"--host-record=www.example.test,192.0.2.10"});
    std::string error;
    if (!server.running() || !ue::parse_dns_server(server.address(), s_address, error)) {
        std::fprintf(stderr, "bench_dns: dnsmasq did not start: %s\n", server.output().c_str());
        return 1;
    }
    s_server = &server;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    using Function = void (*)(benchmark::State &);
    const std::pair<const char *, Function> programs[] = {
        {"dns/record_check", BM_check}, {"dns/channel", BM_channel}, {"dns/raw_exchange", BM_raw}};
    for (const auto &[name, function] : programs)
        benchmark::RegisterBenchmark(name, function)
            ->Threads(1)
            ->Threads(4)
            ->Threads(16)
            ->UseRealTime()
            ->Setup(start_run);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
