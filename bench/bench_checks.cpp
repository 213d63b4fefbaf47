// Checks against loopback targets at 1, 4 and 16 host threads. For HTTP and
// TCP: the engine's check, the raw probe alone (a fresh libcurl handle per
// GET, a non-blocking connect and close), and the peer people run for the
// same job, Prometheus's blackbox_exporter, asked for one probe of the same
// target per request over a keep-alive connection of each thread (when
// scripts/bench.sh started one: UPTIME_BENCH_BLACKBOX=host:port and
// UPTIME_BENCH_BLACKBOX_PID). A check of type 99 runs no probe and so
// measures the engine's own ceiling; beside it the same check with the
// heartbeat file rewritten whole through a temporary file and a rename, as
// every check did before the file was updated in place. http_regex is the
// HTTP check with an expected status and a body pattern, beside the
// exporter doing the same; https is the HTTP check of a TLS target (given
// UPTIME_BENCH_TLS_CERT and UPTIME_BENCH_TLS_KEY, a self-signed certificate
// that both verify against), whose certificate's expiry the engine reads at
// every check, beside the exporter's http prober with the same CA file;
// https_system is the same check trusting the system's authorities, which
// do not know that certificate, so it measures a full verification against
// the system's store (the check is down).
//
// Counters: checks per second (items_per_second), the median and 99th
// percentile latency (the engine's reported latency, or the raw probe's
// measured one), and user + system CPU per check from getrusage (for the
// exporter: its own process's CPU from /proc); the paired benchmark times
// the engine's check and the raw probe alternately on the same threads with
// each thread's own CPU clock. The targets run in a child process, so their
// CPU is not counted. The https rows also count the TLS handshakes the
// target saw per check (tls_connections_per_check).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/monitor_table.h"
#include "history/history.h"
#include "storage/storage.h"
#include "support/bench_support.h"
#include "support/loopback_targets.h"
#include "uptime_engine.h"

namespace {

constexpr int MAX_THREADS = 16;
enum Probe {
    PROBE_HTTP,
    PROBE_TCP,
    PROBE_NONE,
    PROBE_HTTP_REGEX,
    PROBE_HTTPS,
    PROBE_HTTPS_SYSTEM,
    PROBE_KINDS
};
const char *const PROBE_NAMES[PROBE_KINDS] = {"http", "tcp", "none", "http_regex", "https", "https_system"};
const int32_t PROBE_TYPES[PROBE_KINDS] = {HTTP, TCP_PORT, 99, HTTP, HTTP, HTTP};
// The HTTP check that also reads the body: a code of 200 and a pattern the
// target's "ok" matches, for the engine and for the exporter's http_regex
// module (scripts/bench.sh) alike.
constexpr char REGEX_OPTIONS[] = R"({"expect_status": [200], "body_regex": "o+k"})";
const char *const BLACKBOX_MODULES[PROBE_KINDS] = {"http_2xx",   "tcp_connect", nullptr,
                                                   "http_regex", "https_tls",   nullptr};

bench::LoopbackTargets s_targets;
std::string s_http_url;
std::string s_https_url;
std::string s_tls_cert;  // the target's certificate, also the CA file of both checkers
long s_handshakes_at_start = -1;
sockaddr_in s_tcp_addr{};
std::array<std::vector<std::string>, PROBE_KINDS> s_ids;  // one monitor per thread and kind

struct alignas(64) ThreadSamples {
    std::vector<double> latency_ms;
    double engine_cpu_s = 0.0, raw_cpu_s = 0.0;  // the paired benchmark's sums
};
ThreadSamples s_samples[MAX_THREADS];
double s_cpu_at_start = 0.0;

// The exporter, when one runs: its address and process.
std::string s_blackbox_host;
int s_blackbox_port = 0;
long s_blackbox_pid = 0;
double s_blackbox_cpu_at_start = 0.0;

// User + system CPU seconds of another process, from /proc; 0 when unknown.
double other_process_cpu_seconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');  // the command name may hold spaces
    if (end == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    for (int i = 3; i < 14; i++) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The TLS handshakes the HTTPS target has begun; -1 when unknown.
long target_handshakes() {
    if (s_targets.https_port == 0) return -1;
    httplib::Client client("127.0.0.1", s_targets.http_port);
    httplib::Result result = client.Get("/handshakes");
    return result && result->status == 200 ? std::atol(result->body.c_str()) : -1;
}

void start_run(const benchmark::State &) {
    s_handshakes_at_start = target_handshakes();
    for (auto &s : s_samples) {
        s.latency_ms.clear();
        s.engine_cpu_s = s.raw_cpu_s = 0.0;
    }
    s_cpu_at_start = bench::process_cpu_seconds();
    if (s_blackbox_pid > 0) s_blackbox_cpu_at_start = other_process_cpu_seconds(s_blackbox_pid);
}

// Thread 0 reports for the whole run: every thread has passed the loop's end
// barrier by then, so all samples are in.
// With `elsewhere`, the CPU counted is that of the exporter's process.
// With `tls`, the target's TLS handshakes per check are counted too.
void finish_run(benchmark::State &state, bool elsewhere = false, bool tls = false) {
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    double cpu = elsewhere ? other_process_cpu_seconds(s_blackbox_pid) - s_blackbox_cpu_at_start
                           : bench::process_cpu_seconds() - s_cpu_at_start;
    std::vector<double> all;
    for (int t = 0; t < state.threads(); t++)
        all.insert(all.end(), s_samples[t].latency_ms.begin(), s_samples[t].latency_ms.end());
    if (all.empty()) return;
    state.counters["cpu_us_per_check"] = cpu * 1e6 / static_cast<double>(all.size());
    state.counters["p50_ms"] = bench::quantile(all, 0.50);
    state.counters["p99_ms"] = bench::quantile(all, 0.99);
    const long handshakes = tls ? target_handshakes() : -1;
    if (handshakes >= 0 && s_handshakes_at_start >= 0)
        state.counters["tls_connections_per_check"] =
            static_cast<double>(handshakes - s_handshakes_at_start) / static_cast<double>(all.size());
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

bool raw_probe(Probe probe) {
    switch (probe) {
        case PROBE_HTTP:
            return raw_http();
        case PROBE_TCP:
            return raw_tcp();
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
        // The system's authorities do not know the target's certificate:
        // that check verifies the whole chain against them and is down.
        const int32_t expected = probe == PROBE_HTTPS_SYSTEM ? STATUS_DOWN : STATUS_UP;
        if (uptime_check_now(id.c_str(), &status, &latency) != 0 ||
            (probe != PROBE_NONE && status != expected)) {
            state.SkipWithError("the check did not come up");
            break;
        }
        samples.push_back(latency);
    }
    finish_run(state, false, probe == PROBE_HTTPS || probe == PROBE_HTTPS_SYSTEM);
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The engine's check and the raw probe in turn on each thread, each timed by
// the thread's own CPU clock: both see the same machine at the same moment,
// so what else runs on it moves neither figure against the other.
void BM_paired(benchmark::State &state, Probe probe) {
    const std::string &id = s_ids[probe][state.thread_index()];
    ThreadSamples &mine = s_samples[state.thread_index()];
    for (auto _ : state) {
        int32_t status = STATUS_DOWN;
        const double t0 = thread_cpu_seconds();
        const bool raw_ok = raw_probe(probe);
        const double t1 = thread_cpu_seconds();
        const bool engine_ok = uptime_check_now(id.c_str(), &status, nullptr) == 0 && status == STATUS_UP;
        const double t2 = thread_cpu_seconds();
        if (!raw_ok || !engine_ok) {
            state.SkipWithError("a probe did not come up");
            break;
        }
        mine.raw_cpu_s += t1 - t0;
        mine.engine_cpu_s += t2 - t1;
        mine.latency_ms.push_back(0.0);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    double engine = 0.0, raw = 0.0;
    std::size_t pairs = 0;
    for (int t = 0; t < state.threads(); t++) {
        engine += s_samples[t].engine_cpu_s;
        raw += s_samples[t].raw_cpu_s;
        pairs += s_samples[t].latency_ms.size();
    }
    if (pairs == 0) return;
    state.counters["engine_cpu_us_per_check"] = engine * 1e6 / static_cast<double>(pairs);
    state.counters["raw_cpu_us_per_check"] = raw * 1e6 / static_cast<double>(pairs);
}

void BM_raw(benchmark::State &state, Probe probe) {
    auto &samples = s_samples[state.thread_index()].latency_ms;
    for (auto _ : state) {
        double start = bench::monotonic_ms();
        if (!raw_probe(probe)) {
            state.SkipWithError("the raw probe failed");
            break;
        }
        samples.push_back(bench::monotonic_ms() - start);
    }
    finish_run(state);
}

// One probe of the same target per /probe request, each thread on a
// keep-alive connection of its own; a probe counts when the exporter reports
// probe_success 1.
void BM_blackbox(benchmark::State &state, Probe probe) {
    if (s_blackbox_port == 0) {
        state.SkipWithError("no blackbox_exporter (scripts/bench.sh starts one)");
        for (auto _ : state) {
        }
        return;
    }
    auto &samples = s_samples[state.thread_index()].latency_ms;
    httplib::Client client(s_blackbox_host, s_blackbox_port);
    client.set_keep_alive(true);
    client.set_read_timeout(10, 0);
    const std::string target = probe == PROBE_TCP     ? "127.0.0.1:" + std::to_string(s_targets.tcp_port)
                               : probe == PROBE_HTTPS ? s_https_url
                                                      : s_http_url;
    const httplib::Params params = {{"module", BLACKBOX_MODULES[probe]}, {"target", target}};
    for (auto _ : state) {
        double start = bench::monotonic_ms();
        httplib::Result result = client.Get("/probe", params, httplib::Headers{});
        if (!result || result->status != 200 || result->body.find("\nprobe_success 1") == std::string::npos) {
            state.SkipWithError("the exporter's probe did not succeed");
            break;
        }
        samples.push_back(bench::monotonic_ms() - start);
    }
    finish_run(state, true, probe == PROBE_HTTPS);
}

// The type-99 check as it was with the file rewritten whole every time: the
// same recording under the engine's lock, then a whole rewrite.
void BM_whole(benchmark::State &state) {
    const std::string &id = s_ids[PROBE_NONE][state.thread_index()];
    auto &samples = s_samples[state.thread_index()].latency_ms;
    for (auto _ : state) {
        {
            ue::EngineLock lock;
            ue::Monitor &m = ue::s_monitors[ue::find_monitor(id.c_str())];
            ue::record_heartbeat_internal(m, STATUS_DOWN, static_cast<int64_t>(std::time(nullptr)), 0.0);
            ue::save_monitor_dat(m);
        }
        samples.push_back(0.0);
    }
    finish_run(state);
}

void add_monitors(Probe probe, const std::string &target) {
    for (int t = 0; t < MAX_THREADS; t++) {
        char id[UPTIME_ID_BUFFER_SIZE] = {};
        int32_t type = PROBE_TYPES[probe];
        std::string name = std::string(PROBE_NAMES[probe]) + "-" + std::to_string(t);
        if (uptime_monitor_add(name.c_str(), type, target.c_str(), 60, id) != 0) std::abort();
        if (probe == PROBE_HTTP_REGEX && uptime_monitor_set_options(id, REGEX_OPTIONS, nullptr) != 0)
            std::abort();
        const std::string tls_options = R"({"ca_file": ")" + s_tls_cert + R"("})";
        if (probe == PROBE_HTTPS && uptime_monitor_set_options(id, tls_options.c_str(), nullptr) != 0)
            std::abort();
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
    add_monitors(PROBE_NONE, "none");
    add_monitors(PROBE_HTTP_REGEX, s_http_url);
    if (s_targets.https_port != 0) {
        s_https_url = "https://127.0.0.1:" + std::to_string(s_targets.https_port) + "/";
        add_monitors(PROBE_HTTPS, s_https_url);
        add_monitors(PROBE_HTTPS_SYSTEM, s_https_url);
    }

    const char *blackbox = std::getenv("UPTIME_BENCH_BLACKBOX");
    const char *blackbox_pid = std::getenv("UPTIME_BENCH_BLACKBOX_PID");
    if (blackbox != nullptr && std::strchr(blackbox, ':') != nullptr) {
        const std::string address = blackbox;
        s_blackbox_host = address.substr(0, address.rfind(':'));
        s_blackbox_port = std::atoi(address.c_str() + address.rfind(':') + 1);
        s_blackbox_pid = blackbox_pid != nullptr ? std::atol(blackbox_pid) : 0;
    }
}

void register_all() {
    auto shape = [](benchmark::internal::Benchmark *b) {
        b->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->Setup(start_run);
    };
    for (Probe probe : {PROBE_HTTP, PROBE_TCP}) {
        std::string base = std::string("check/") + PROBE_NAMES[probe];
        shape(benchmark::RegisterBenchmark((base + "/engine").c_str(), BM_engine, probe));
        shape(benchmark::RegisterBenchmark((base + "/raw").c_str(), BM_raw, probe));
        shape(benchmark::RegisterBenchmark((base + "/paired").c_str(), BM_paired, probe));
        shape(benchmark::RegisterBenchmark((base + "/blackbox").c_str(), BM_blackbox, probe));
    }
    shape(benchmark::RegisterBenchmark("check/http_regex/engine", BM_engine, PROBE_HTTP_REGEX));
    shape(benchmark::RegisterBenchmark("check/http_regex/blackbox", BM_blackbox, PROBE_HTTP_REGEX));
    if (s_targets.https_port != 0) {
        shape(benchmark::RegisterBenchmark("check/https/engine", BM_engine, PROBE_HTTPS));
        shape(benchmark::RegisterBenchmark("check/https/blackbox", BM_blackbox, PROBE_HTTPS));
        shape(benchmark::RegisterBenchmark("check/https_system/engine", BM_engine, PROBE_HTTPS_SYSTEM));
    }
    shape(benchmark::RegisterBenchmark("check/none/engine", BM_engine, PROBE_NONE));
    shape(benchmark::RegisterBenchmark("check/none/whole", BM_whole));
}

}  // namespace

int main(int argc, char **argv) {
    const char *cert = std::getenv("UPTIME_BENCH_TLS_CERT");
    const char *key = std::getenv("UPTIME_BENCH_TLS_KEY");
    if (cert != nullptr) s_tls_cert = cert;
    s_targets = bench::start_loopback_targets(cert, key);  // before any thread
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
