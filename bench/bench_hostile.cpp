// HTTP checks that read the body against answers meant to hurt: 1 GiB of
// data, a chunked body that never ends, and a run of 'a' under a pattern
// that backtracking engines take exponential time on. Each check reads at
// most max_body and judges what it read, so none may cost more memory than
// that bound per check in flight, nor more time than reading it.
//
// Counters: the peak resident set's rise over the run (peak_rss_rise_kib:
// VmHWM after the run less the resident set at its start, the peak having
// been reset through /proc/self/clear_refs after the allocator handed its
// free memory back), the same per thread, the
// median and 99th percentile time per check, and CPU per check. A plain
// body with the same kind of pattern is the baseline. The targets run in a
// child process, outside every figure.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/bench_support.h"
#include "support/loopback_targets.h"
#include "uptime_engine.h"

namespace {

constexpr int MAX_THREADS = 16;

struct Case {
    const char *name;
    const char *path;
    const char *options;
    int32_t status;  // what every check must give, so a failure elsewhere shows
};
const Case CASES[] = {
    {"plain_body", "/", R"({"body_regex": "o+k"})", STATUS_UP},
    {"gigabyte_contains", "/gigabyte", R"({"body_contains": "needle"})", STATUS_DOWN},
    {"gigabyte_regex", "/gigabyte", R"({"body_regex": "(a+)+b"})", STATUS_DOWN},
    {"endless_regex", "/endless", R"({"body_regex": "(a+)+b"})", STATUS_DOWN},
    {"gigabyte_contains_max_body_64MiB", "/gigabyte", R"({"body_contains": "needle", "max_body": 67108864})",
     STATUS_DOWN},
    {"gigabyte_regex_max_body_64MiB", "/gigabyte", R"({"body_regex": "(a+)+b", "max_body": 67108864})",
     STATUS_DOWN},
};
constexpr int CASE_COUNT = static_cast<int>(std::size(CASES));

bench::LoopbackTargets s_targets;
std::vector<std::string> s_ids[CASE_COUNT];  // one monitor per thread and case
std::vector<double> s_latency[MAX_THREADS];
double s_cpu_at_start = 0.0;
long s_rss_at_start = 0;

bool reset_peak_resident() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

void start_run(const benchmark::State &) {
    for (auto &samples : s_latency) samples.clear();
    // Memory freed before and kept by the allocator would serve the run
    // without a rise; handed back first, the rise is what the run touches.
    malloc_trim(0);
    s_rss_at_start = reset_peak_resident() ? bench::resident_kib() : -1;
    s_cpu_at_start = bench::process_cpu_seconds();
}

void BM_hostile(benchmark::State &state, int which) {
    const Case &c = CASES[which];
    const std::string &id = s_ids[which][static_cast<std::size_t>(state.thread_index())];
    auto &samples = s_latency[state.thread_index()];
    for (auto _ : state) {
        int32_t status = -1, reason = -1;
        double latency = 0.0;
        char text[UPTIME_REASON_TEXT_SIZE] = {};
        const double start = bench::monotonic_ms();
        if (uptime_check_now_reason(id.c_str(), &status, &latency, &reason, text) != 0 ||
            status != c.status || (status == STATUS_DOWN && reason != REASON_BODY_MISMATCH)) {
            state.SkipWithError((std::string("unexpected verdict: ") + text).c_str());
            break;
        }
        samples.push_back(bench::monotonic_ms() - start);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0) return;
    std::vector<double> all;
    for (int t = 0; t < state.threads(); t++) all.insert(all.end(), s_latency[t].begin(), s_latency[t].end());
    if (all.empty()) return;
    const double cpu = bench::process_cpu_seconds() - s_cpu_at_start;
    state.counters["cpu_us_per_check"] = cpu * 1e6 / static_cast<double>(all.size());
    state.counters["p50_ms"] = bench::quantile(all, 0.50);
    state.counters["p99_ms"] = bench::quantile(all, 0.99);
    const long peak = bench::peak_resident_kib();
    if (s_rss_at_start > 0 && peak > 0) {
        state.counters["peak_rss_rise_kib"] = static_cast<double>(peak - s_rss_at_start);
        state.counters["peak_rss_rise_kib_per_thread"] =
            static_cast<double>(peak - s_rss_at_start) / static_cast<double>(state.threads());
    }
}

void set_up_world() {
    const std::string dir = bench::make_scratch_dir("hostile");
    uptime_engine_init(dir.c_str());
    uptime_set_webhook_url("");
    for (int i = 0; i < CASE_COUNT; i++) {
        const std::string url = "http://127.0.0.1:" + std::to_string(s_targets.http_port) + CASES[i].path;
        for (int t = 0; t < MAX_THREADS; t++) {
            char id[UPTIME_ID_BUFFER_SIZE] = {};
            const std::string name = std::string(CASES[i].name) + "-" + std::to_string(t);
            if (uptime_monitor_add(name.c_str(), HTTP, url.c_str(), 60, id) != 0 ||
                uptime_monitor_set_options(id, CASES[i].options, nullptr) != 0)
                std::abort();
            s_ids[i].emplace_back(id);
        }
    }
}

void register_all() {
    for (int i = 0; i < CASE_COUNT; i++) {
        auto *b =
            benchmark::RegisterBenchmark((std::string("hostile/") + CASES[i].name).c_str(), BM_hostile, i);
        b->Threads(1);
        // At the largest bound, 16 checks in flight would hold a gigabyte.
        if (std::strstr(CASES[i].options, "max_body") == nullptr) b->Threads(16);
        b->UseRealTime()->Setup(start_run);
    }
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
