// How the engine's costs grow with the table: a check with 1, 32 and 128
// monitors (it should stay flat), the add that makes the table 1..128
// monitors long (every add rewrites every heartbeat file, so it grows
// linearly), and the resident memory with 1..128 full monitors and over
// 100 000 checks.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include "support/bench_support.h"
#include "uptime_engine.h"

namespace {

using bench::History;
using bench::WorldSpec;

long s_rss_at_start = 0;  // before the engine touched its table
long s_curl_kib = 0;      // what libcurl's global set-up keeps resident

// Resident memory of the process above what it held before the engine ran.
void BM_memory_monitors(benchmark::State &state) {
    bench::ensure_world({static_cast<int>(state.range(0)), 99, "none", History::recent});
    for (auto _ : state) benchmark::DoNotOptimize(uptime_monitors_list_json());
    state.counters["rss_kib"] = static_cast<double>(bench::resident_kib() - s_rss_at_start);
    // The least any engine holds: its fixed table, and libcurl's global state.
    state.counters["fixed_kib"] = static_cast<double>(sizeof ue::s_monitors) / 1024.0 + s_curl_kib;
}
BENCHMARK(BM_memory_monitors)->Name("memory/monitors")->Arg(1)->Arg(32)->Arg(128)->Iterations(1);

void BM_memory_checks(benchmark::State &state) {
    const std::string id = bench::ensure_world({128, 99, "none", History::recent})[127];
    const int checks = static_cast<int>(state.range(0));
    for (int i = 0; i < 1000; i++) uptime_check_now(id.c_str(), nullptr, nullptr);
    long before = bench::resident_kib();
    for (auto _ : state)
        for (int i = 0; i < checks; i++) uptime_check_now(id.c_str(), nullptr, nullptr);
    state.counters["rss_growth_kib"] = static_cast<double>(bench::resident_kib() - before);
    state.counters["rss_kib"] = static_cast<double>(bench::resident_kib() - s_rss_at_start);
    state.SetItemsProcessed(state.iterations() * checks);
}
// 100 000 checks by default; UPTIME_BENCH_CHECKS sets another count (the
// quick run uses a few thousand, since every check rewrites a file).
int memory_check_count() {
    const char *text = std::getenv("UPTIME_BENCH_CHECKS");
    int count = text != nullptr ? std::atoi(text) : 0;
    return count > 0 ? count : 100000;
}
BENCHMARK(BM_memory_checks)
    ->Name("memory/checks")
    ->Arg(memory_check_count())
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A check of the table's last monitor (type 99: no probe, so only the
// engine's own work: two look-ups, the bookkeeping and the file write).
void BM_check_with(benchmark::State &state) {
    const std::string id = bench::ensure_world({static_cast<int>(state.range(0)), 99, "none"}).back();
    for (auto _ : state) benchmark::DoNotOptimize(uptime_check_now(id.c_str(), nullptr, nullptr));
}
BENCHMARK(BM_check_with)->Name("growth/check")->ArgName("monitors")->Arg(1)->Arg(32)->Arg(128);

// The add that makes the table state.range(0) monitors long; the delete
// that restores the table is not timed.
void BM_add_making(benchmark::State &state) {
    bench::ensure_world({static_cast<int>(state.range(0)) - 1, 99, "none"});
    for (auto _ : state) {
        char id[UPTIME_ID_BUFFER_SIZE];
        if (uptime_monitor_add("one more", 99, "none", 60, id) != 0) return state.SkipWithError("add failed");
        state.PauseTiming();
        uptime_monitor_delete(id);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_add_making)
    ->Name("growth/add")
    ->ArgName("monitors")
    ->Arg(1)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(96)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    s_rss_at_start = bench::resident_kib();
    curl_global_init(CURL_GLOBAL_ALL);  // held for the whole run, so it is measured once
    s_curl_kib = bench::resident_kib() - s_rss_at_start;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::stop_world();
    return 0;
}
