// Checks against loopback targets at 1, 4 and 16 host threads. For each probe
// kind: the engine's check, the raw probe alone (a fresh libcurl handle per
// GET, a non-blocking connect and close, a getaddrinfo), and the floor that
// every check pays: the raw probe plus one write-and-rename of the same 54712
// heartbeat-file bytes under one process-wide lock, as the engine's single
// lock serialises its file writes. A check of type 99 runs no probe and so
// measures the engine's own ceiling.
//
// Counters: checks per second (items_per_second), the median and 99th
// percentile latency (the engine's reported latency, or the raw probe's
// measured one), and user + system CPU per check from getrusage. The
// targets run in a child process, so their CPU is not counted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "support/loopback_targets.h"
#include "uptime_engine.h"

namespace {

constexpr int MAX_THREADS = 16;
enum Probe { PROBE_HTTP, PROBE_TCP, PROBE_DNS, PROBE_NONE, PROBE_KINDS };
const char *const PROBE_NAMES[PROBE_KINDS] = {"http", "tcp", "dns", "none"};

bench::LoopbackTargets s_targets;
std::string s_http_url;
sockaddr_in s_tcp_addr{};
std::array<std::vector<std::string>, PROBE_KINDS> s_ids;  // one monitor per thread and kind

struct alignas(64) ThreadSamples {
    std::vector<double> latency_ms;
};
ThreadSamples s_samples[MAX_THREADS];
double s_cpu_at_start = 0.0;

// The floor's heartbeat records and files, one per thread, and its lock.
ue::Monitor s_floor_records[MAX_THREADS];
std::string s_floor_paths[MAX_THREADS];
std::mutex s_floor_lock;

void start_run(const benchmark::State &) {
    for (auto &s : s_samples) s.latency_ms.clear();
    s_cpu_at_start = bench::process_cpu_seconds();
}

// Thread 0 reports for the whole run: every thread has passed the loop's end
// barrier by then, so all samples are in.
void finish_run(benchmark::State &state) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    double cpu = bench::process_cpu_seconds() - s_cpu_at_start;
    std::vector<double> all;
    for (int t = 0; t < state.threads(); t++)
        all.insert(all.end(), s_samples[t].latency_ms.begin(), s_samples[t].latency_ms.end());
    if (all.empty()) return;
    state.counters["cpu_us_per_check"] = cpu * 1e6 / static_cast<double>(all.size());
    state.counters["p50_ms"] = bench::quantile(all, 0.50);
    state.counters["p99_ms"] = bench::quantile(all, 0.99);
}

size_t discard(char *, size_t size, size_t count, void *) {
    return size * count;
}

bool raw_http() {
    CURL *handle = curl_easy_init();
    if (handle == nullptr) return false;
    curl_easy_setopt(handle, CURLOPT_URL, s_http_url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10000L);
    long code = 0;
    bool ok = curl_easy_perform(handle) == CURLE_OK &&
              curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200;
    curl_easy_cleanup(handle);
    return ok;
}

bool raw_tcp() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&s_tcp_addr), sizeof s_tcp_addr) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = -1;
        socklen_t len = sizeof error;
        ok = poll(&p, 1, 3000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    close(fd);
    return ok;
}

bool raw_dns() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
    freeaddrinfo(found);
    return true;
}

bool raw_probe(Probe probe) {
    switch (probe) {
        case PROBE_HTTP:
            return raw_http();
        case PROBE_TCP:
            return raw_tcp();
        case PROBE_DNS:
            return raw_dns();
        default:
            return false;
    }
}

void BM_engine(benchmark::State &state, Probe probe) {
    const std::string &id = s_ids[probe][state.thread_index()];
    auto &samples = s_samples[state.thread_index()].latency_ms;
    for (auto _ : state) {
        int32_t status = STATUS_DOWN;
        double latency = 0.0;
        if (uptime_check_now(id.c_str(), &status, &latency) != 0 ||
            (probe != PROBE_NONE && status != STATUS_UP)) {
            state.SkipWithError("the check did not come up");
            break;
        }
        samples.push_back(latency);
    }
    finish_run(state);
}

// The raw probe, timed; with write_file, the floor: then each probe is
// followed by one locked write-and-rename of the thread's heartbeat file.
void run_raw(benchmark::State &state, Probe probe, bool write_file) {
    const int t = state.thread_index();
    auto &samples = s_samples[t].latency_ms;
    for (auto _ : state) {
        double start = bench::monotonic_ms();
        if (!raw_probe(probe)) {
            state.SkipWithError("the raw probe failed");
            break;
        }
        samples.push_back(bench::monotonic_ms() - start);
        if (!write_file) continue;
        std::lock_guard lock(s_floor_lock);
        bench::DatHeader header = bench::dat_header(s_floor_records[t]);
        iovec parts[3];
        bench::dat_parts(s_floor_records[t], header, parts);
        bench::write_and_rename(s_floor_paths[t], parts, 3, false);
    }
    finish_run(state);
}

void BM_raw(benchmark::State &state, Probe probe) {
    run_raw(state, probe, false);
}

void BM_floor(benchmark::State &state, Probe probe) {
    run_raw(state, probe, true);
}

void add_monitors(Probe probe, const std::string &target) {
    for (int t = 0; t < MAX_THREADS; t++) {
        char id[UPTIME_ID_BUFFER_SIZE] = {};
        int32_t type = probe == PROBE_NONE ? 99 : probe;
        std::string name = std::string(PROBE_NAMES[probe]) + "-" + std::to_string(t);
        if (uptime_monitor_add(name.c_str(), type, target.c_str(), 60, id) != 0) std::abort();
        s_ids[probe].emplace_back(id);
    }
}

void set_up_world() {
    std::string dir = bench::make_scratch_dir("checks");
    uptime_engine_init(dir.c_str());
    uptime_set_webhook_url("");
    s_http_url = "http://127.0.0.1:" + std::to_string(s_targets.http_port) + "/";
    s_tcp_addr.sin_family = AF_INET;
    s_tcp_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s_tcp_addr.sin_port = htons(static_cast<uint16_t>(s_targets.tcp_port));
    add_monitors(PROBE_HTTP, s_http_url);
    add_monitors(PROBE_TCP, "127.0.0.1:" + std::to_string(s_targets.tcp_port));
    add_monitors(PROBE_DNS, "localhost");
    add_monitors(PROBE_NONE, "none");

    std::string floor_dir = bench::make_scratch_dir("floor");
    for (int t = 0; t < MAX_THREADS; t++) {
        s_floor_records[t] = ue::s_monitors[0];
        std::string monitor_dir = floor_dir + "/data/" + std::to_string(t);
        bench::make_dirs(monitor_dir);
        s_floor_paths[t] = monitor_dir + "/heartbeats.dat";
    }
}

void register_all() {
    auto shape = [](benchmark::internal::Benchmark *b) {
        b->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Setup(start_run);
    };
    for (Probe probe : {PROBE_HTTP, PROBE_TCP, PROBE_DNS}) {
        std::string base = std::string("check/") + PROBE_NAMES[probe];
        shape(benchmark::RegisterBenchmark((base + "/engine").c_str(), BM_engine, probe));
        shape(benchmark::RegisterBenchmark((base + "/raw").c_str(), BM_raw, probe));
        shape(benchmark::RegisterBenchmark((base + "/floor").c_str(), BM_floor, probe));
    }
    shape(benchmark::RegisterBenchmark("check/none/engine", BM_engine, PROBE_NONE));
}

}  // namespace

int main(int argc, char **argv) {
    s_targets = bench::start_loopback_targets();  // before any thread
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    set_up_world();
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::stop_world();
    bench::stop_loopback_targets(s_targets);
    return 0;
}
