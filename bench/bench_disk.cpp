// Bytes that reach the block device per check, for 128 monitors checked in
// rounds: the engine (which updates a heartbeat file and the reasons file
// beside it in place) beside the whole-file writer (the same recording, then
// both files rewritten whole through a temporary file and a rename, as every
// check did before). The device is
// the one that holds the scratch directory ($TMPDIR; scripts/bench.sh points
// it at a loop-mounted ext4 image); its sectors written come from
// /proc/diskstats, with syncfs before and after the measured rounds. The
// first round is left out: after a start every file is rewritten whole once.
//
// Three regimes: all rounds written back together at the end, as the kernel
// does for monitors checked more often than its write-back delay (a dirty
// page is written once for all the checks of that delay); a syncfs after
// every 30 rounds, as the kernel's default 30 s expiry does for monitors
// checked every second; and a syncfs after every round, as for monitors
// checked less often than that delay (each check's pages are written on
// their own).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/monitor_table.h"
#include "history/history.h"
#include "storage/storage.h"
#include "support/bench_support.h"
#include "uptime_engine.h"

namespace {

constexpr int MONITORS = 128;

enum class Writer { engine, whole };

// The name /proc/diskstats gives the block device under path; "" for a file
// system without one (tmpfs).
std::string block_device_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || major(st.st_dev) == 0) return "";
    const std::string link =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    char target[4096];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    const std::string full = target;
    return full.substr(full.rfind('/') + 1);
}

// Sectors (512 bytes) written to the device so far; -1 when it is not listed.
long long sectors_written(const std::string &device) {
    std::ifstream stats("/proc/diskstats");
    std::string line;
    while (std::getline(stats, line)) {
        std::istringstream fields(line);
        long long major_number, minor_number, reads, reads_merged, read_sectors, read_ms, writes,
            writes_merged, write_sectors;
        std::string name;
        fields >> major_number >> minor_number >> name >> reads >> reads_merged >> read_sectors >> read_ms >>
            writes >> writes_merged >> write_sectors;
        if (fields && name == device) return write_sectors;
    }
    return -1;
}

void sync_file_system(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
        std::perror("bench: syncfs");
        std::abort();
    }
    close(fd);
}

void check_round(Writer writer, const std::vector<std::string> &ids) {
    for (const std::string &id : ids) {
        if (writer == Writer::engine) {
            if (uptime_check_now(id.c_str(), nullptr, nullptr) != 0) std::abort();
            continue;
        }
        ue::EngineLock lock;
        ue::Monitor &m = ue::s_monitors[ue::find_monitor(id.c_str())];
        ue::record_heartbeat_internal(m, STATUS_DOWN, static_cast<int64_t>(std::time(nullptr)), 0.0);
        ue::save_monitor_dat(m);
    }
}

void BM_disk(benchmark::State &state, Writer writer, int rounds_per_sync) {
    const std::vector<std::string> &ids = bench::ensure_world({MONITORS, 99, "none", bench::History::recent});
    const std::string &dir = bench::world_dir();
    const std::string device = block_device_of(dir);
    if (device.empty() || sectors_written(device) < 0) {
        state.SkipWithError("no block device under $TMPDIR");
        for (auto _ : state) {
        }
        return;
    }
    check_round(writer, ids);
    sync_file_system(dir);
    const long long before = sectors_written(device);
    long long checks = 0;
    for (auto _ : state) {
        check_round(writer, ids);
        checks += MONITORS;
        if (rounds_per_sync > 0 && checks % (MONITORS * rounds_per_sync) == 0) {
            state.PauseTiming();
            sync_file_system(dir);
            state.ResumeTiming();
        }
    }
    sync_file_system(dir);
    const long long after = sectors_written(device);
    state.SetItemsProcessed(checks);
    state.SetLabel(device);
    state.counters["device_bytes_per_check"] =
        static_cast<double>(after - before) * 512.0 / static_cast<double>(checks > 0 ? checks : 1);
}

int rounds(int full) {
    const char *quick = std::getenv("UPTIME_BENCH_QUICK");
    return quick != nullptr && quick[0] == '1' ? 3 : full;
}

void register_all() {
    const struct {
        const char *name;
        Writer writer;
        int rounds_per_sync;  // 0: once, after all of them
        int rounds;
    } runs[] = {
        {"disk/engine/written_back_together", Writer::engine, 0, 60},
        {"disk/whole/written_back_together", Writer::whole, 0, 60},
        {"disk/engine/synced_every_30_rounds", Writer::engine, 30, 90},
        {"disk/engine/synced_each_round", Writer::engine, 1, 20},
        {"disk/whole/synced_each_round", Writer::whole, 1, 20},
    };
    for (const auto &r : runs)
        benchmark::RegisterBenchmark(r.name, BM_disk, r.writer, r.rounds_per_sync)
            ->Iterations(rounds(r.rounds))
            ->UseRealTime();
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::stop_world();
    return 0;
}
