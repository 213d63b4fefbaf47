// serve's page and API over a made-up fleet of many monitors, for
// bench/page_at_scale.py: the summary is built from snapshots, as it is for
// one engine's monitors, but the snapshots and heartbeat files are this
// program's own. Each monitor's file starts full (4,096 heartbeats and 90
// days); a writer thread then records a result for every monitor once per
// interval, spread over it, patching the file in place as the engine does
// (slot, day bucket, then header) and changing the snapshot's fields.
//
//     page_scale_serve --dir DIR --monitors 10000 --interval 60 [--listen 127.0.0.1:0]
//
// Prints "Serving the status page on http://ADDR/" on stderr once it
// listens, and runs until SIGINT or SIGTERM.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/heartbeat_layout.h"
#include "serve/listen_address.h"
#include "serve/metrics_text.h"
#include "serve/status_server.h"
#include "serve/summary_book.h"

namespace {

using namespace ue::heartbeat_layout;
using uptimectl::MonitorInfo;
using uptimectl::MonitorSnapshot;

// The signal handlers in main set this and write_results polls it. Main waits in the writer's
// join, so this flag is what ends the whole program, at the latest one slot after the signal: 6 ms
// for 10,000 monitors at 60 s.
std::atomic<bool> stopping{false};

// Stores in the host's byte order, while record reads the same fields back with little_endian, so
// the two agree on a little-endian host. memcpy lets `at` be unaligned.
void put32(unsigned char *at, uint32_t v) {
    std::memcpy(at, &v, 4);
}
void put64(unsigned char *at, uint64_t v) {
    std::memcpy(at, &v, 8);
}
void put_beat(unsigned char *at, int64_t time, uint8_t status, float latency) {
    put64(at, static_cast<uint64_t>(time));
    at[BEAT_STATUS_OFFSET] = status;
    std::memcpy(at + BEAT_LATENCY_OFFSET, &latency, 4);
}

// State shared by the writer thread and the server's requests. snapshots and heads run in parallel
// by index, and neither changes length once make_fleet has returned, so an index stays valid
// between two holds of the mutex.
struct Fleet {
    std::string dir;
    int interval = 60;
    std::mutex mutex;
    std::vector<MonitorSnapshot> snapshots;  // under mutex
    // The ring slot that the monitor's next result goes into, kept here so that record need not
    // read it from the file.
    std::vector<int32_t> heads;              // the writer's own
};

float latency_of(std::mt19937 &rand, double base) {
    std::uniform_real_distribution<double> spread(0.8, 1.3);
    return static_cast<float>(base * spread(rand));
}

// Takes no lock, so it must finish before the server and the writer start. The fixed seed draws
// the same numbers on each run; only the times follow the clock. fleet.dir itself must exist, as
// mkdir makes one level. A failed mkdir goes unchecked because the open below then throws.
void make_fleet(Fleet &fleet, int count) {
    std::mt19937 rand(7);
    std::uniform_real_distribution<double> base(2, 40);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t today = now / 86400;
    ::mkdir((fleet.dir + "/data").c_str(), 0755);
    std::vector<unsigned char> file(FILE_SIZE);
    for (int i = 0; i < count; ++i) {
        MonitorSnapshot snap;
        MonitorInfo &m = snap.monitor;
        // i = 1 gives 5eed0001-0001-4000-8000-000000000001. The modulo holds the second group to
        // four digits; the first and last groups keep the ids distinct.
        m.id = fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", 0x5eed0000u + static_cast<unsigned>(i),
                           i % 65536, i);
        m.name = fmt::format("{} {:05}", i % 3 == 0 ? "web" : i % 3 == 1 ? "api" : "db", i);
        m.type = i % 2 == 0 ? 1 : 0;
        m.type_name = i % 2 == 0 ? "TCP_PORT" : "HTTP";
        m.target = i % 2 == 0 ? fmt::format("127.0.0.{}:{}", 1 + i % 200, 8000 + i % 50)
                              : fmt::format("http://127.0.0.{}:{}/health", 1 + i % 200, 8000 + i % 50);
        m.interval_sec = fleet.interval;
        // Monitors 0, 97, 194 and so on begin as down, 104 of 10,000. This lasts until record
        // draws a new status for them; uptime_90d below is not touched again.
        m.status = i % 97 == 0 ? 0 : 1;
        m.uptime_90d = 99.3 + (i % 70) / 100.0;
        const std::string data = fleet.dir + "/data/" + m.id;
        ::mkdir(data.c_str(), 0755);
        snap.history_path = data + "/" + FILE_NAME;
        // The buffer is reused for each monitor, so the previous one's bytes are cleared first.
        std::memset(file.data(), 0, file.size());
        std::memcpy(file.data(), MAGIC, sizeof MAGIC);
        put32(&file[VERSION_OFFSET], FORMAT_VERSION);
        put32(&file[COUNT_OFFSET], RING_CAPACITY);
        // With a full ring, head 0 means slot 0 is the oldest and the next to be replaced, which
        // is why the beats below are laid down in rising time.
        put32(&file[HEAD_OFFSET], 0);
        put32(&file[CAPACITY_OFFSET], RING_CAPACITY);
        const double b = base(rand);
        // Each monitor's last result falls somewhere in the interval before now.
        const int64_t last = now - (i * fleet.interval / count);
        // The last slot gets `last` itself and each slot before it is one interval older: at 60 s,
        // slot 0 of 4,096 lies 245,700 s back.
        for (int k = 0; k < RING_CAPACITY; ++k)
            put_beat(&file[RING_OFFSET + BEAT_SIZE * static_cast<std::size_t>(k)],
                     last - fleet.interval * (RING_CAPACITY - 1 - k), rand() % 500 == 0 ? 0 : 1,
                     latency_of(rand, b));
        // Bucket 0 is today and each further one a day earlier, with 1430, 1429 or 1428 up out of
        // 1440 whatever the interval is.
        for (int d = 0; d < DAY_BUCKETS; ++d) {
            unsigned char *at = &file[BUCKETS_OFFSET + BUCKET_SIZE * static_cast<std::size_t>(d)];
            put64(at, static_cast<uint64_t>(today - d));
            put32(at + BUCKET_UP_OFFSET, static_cast<uint32_t>(1430 - d % 3));
            put32(at + BUCKET_TOTAL_OFFSET, 1440);
        }
        const int fd = ::open(snap.history_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()) ||
            ::close(fd) != 0)
            throw std::runtime_error("cannot write " + snap.history_path);
        m.last_check = last;
        m.latency_ms = b;
        // m refers into snap, so nothing may use it after this move.
        fleet.snapshots.push_back(std::move(snap));
        fleet.heads.push_back(0);
    }
}

// One result for the monitor at `i`, as the engine records it after a check.
void record(Fleet &fleet, std::size_t i, int64_t now, std::mt19937 &rand) {
    // The path is copied out so that the file work below runs without the mutex and a slow disk
    // does not hold up requests for the summary.
    std::string path;
    {
        std::lock_guard lock(fleet.mutex);
        path = fleet.snapshots[i].history_path;
    }
    const uint8_t status = rand() % 1000 == 0 ? 0 : 1;
    const float latency = latency_of(rand, 2 + static_cast<double>(i % 38));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    int32_t &head = fleet.heads[i];
    unsigned char beat[BEAT_SIZE];
    put_beat(beat, now, status, latency);
    unsigned char header[HEADER_SIZE];
    // `ok` chains the steps: after a failed or short read or write, the later ones are skipped.
    bool ok = ::pwrite(fd, beat, BEAT_SIZE,
                       static_cast<off_t>(RING_OFFSET + BEAT_SIZE * static_cast<std::size_t>(head))) ==
              static_cast<ssize_t>(BEAT_SIZE);
    // Today's bucket: the one whose day is today, else the oldest reused.
    unsigned char buckets[BUCKET_SIZE * DAY_BUCKETS];
    ok = ok && ::pread(fd, buckets, sizeof buckets, BUCKETS_OFFSET) == static_cast<ssize_t>(sizeof buckets);
    if (ok) {
        const int64_t today = now / 86400;
        // slot keeps the value DAY_BUCKETS when no bucket is today's.
        std::size_t slot = DAY_BUCKETS, oldest = 0;
        for (std::size_t d = 0; d < DAY_BUCKETS; ++d) {
            const int64_t day = static_cast<int64_t>(little_endian<uint64_t>(buckets + BUCKET_SIZE * d));
            if (day == today) slot = d;
            if (day < static_cast<int64_t>(little_endian<uint64_t>(buckets + BUCKET_SIZE * oldest)))
                oldest = d;
        }
        // On the first day after the start no bucket matches, so bucket 89, holding the smallest
        // day, is taken over; the day after that it is bucket 88.
        const std::size_t used = slot < DAY_BUCKETS ? slot : oldest;
        unsigned char *at = buckets + BUCKET_SIZE * used;
        if (slot == DAY_BUCKETS) {
            put64(at, static_cast<uint64_t>(today));
            put32(at + BUCKET_UP_OFFSET, 0);
            put32(at + BUCKET_TOTAL_OFFSET, 0);
        }
        put32(at + BUCKET_UP_OFFSET, little_endian<uint32_t>(at + BUCKET_UP_OFFSET) + (status == 1));
        put32(at + BUCKET_TOTAL_OFFSET, little_endian<uint32_t>(at + BUCKET_TOTAL_OFFSET) + 1);
        ok = ::pwrite(fd, at, BUCKET_SIZE, static_cast<off_t>(BUCKETS_OFFSET + BUCKET_SIZE * used)) ==
             static_cast<ssize_t>(BUCKET_SIZE);
    }
    head = (head + 1) % RING_CAPACITY;
    // The header is read back and only its head replaced, so the magic, version, count and
    // capacity stay as make_fleet wrote them.
    ok = ok && ::pread(fd, header, HEADER_SIZE, 0) == static_cast<ssize_t>(HEADER_SIZE);
    if (ok) {
        put32(header + HEAD_OFFSET, static_cast<uint32_t>(head));
        ok = ::pwrite(fd, header, HEADER_SIZE, 0) == static_cast<ssize_t>(HEADER_SIZE);
    }
    ::close(fd);
    // The snapshot changes only once the whole file update has succeeded.
    if (!ok) return;
    std::lock_guard lock(fleet.mutex);
    MonitorInfo &m = fleet.snapshots[i].monitor;
    m.status = status;
    m.latency_ms = latency;
    m.last_check = now;
}

// Every monitor once per interval, the fleet spread evenly over it.
void write_results(Fleet &fleet) {
    std::mt19937 rand(11);
    const std::size_t count = fleet.heads.size();
    const auto begun = std::chrono::steady_clock::now();
    const double per = static_cast<double>(fleet.interval) / static_cast<double>(count);
    for (uint64_t n = 0; !stopping; ++n) {
        // Due times count from the start, not from the previous result, so delays do not add up: a
        // late writer sleeps not at all until it has caught up. With 10,000 monitors at 60 s, n =
        // 10,000 falls due at 60 s and is monitor 0 again.
        const auto due = begun + std::chrono::duration<double>(per * static_cast<double>(n));
        std::this_thread::sleep_until(due);
        record(fleet, n % count, static_cast<int64_t>(std::time(nullptr)), rand);
    }
}

}  // namespace

int main(int argc, char **argv) {
    Fleet fleet;
    int count = 10000;
    std::string listen = "127.0.0.1:0";
    // Arguments are taken in pairs; an unknown key is passed over with its value, and a last key
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--dir")
            fleet.dir = value;
        else if (key == "--monitors")
            count = std::stoi(value);
        else if (key == "--interval")
            fleet.interval = std::stoi(value);
        else if (key == "--listen")
            listen = value;
    }
    // A count of zero would make write_results divide by zero.
    if (fleet.dir.empty() || count <= 0 || fleet.interval <= 0) {
        fmt::print(stderr,
                   "usage: page_scale_serve --dir DIR [--monitors N] [--interval S] [--listen ADDR:PORT]\n");
        return 2;
    }
    // Otherwise writing to a connection the browser has closed could kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, [](int) { stopping = true; });
    std::signal(SIGTERM, [](int) { stopping = true; });
    make_fleet(fleet, count);
    std::vector<MonitorInfo> monitors;
    for (const MonitorSnapshot &s : fleet.snapshots) monitors.push_back(s.monitor);
    uptimectl::CheckCounters counters(monitors);
    uptimectl::SummarySource source;
    // Returns a copy made under the mutex, so a request works on a steady set while the writer
    // goes on.
    source.monitors = [&fleet] {
        std::lock_guard lock(fleet.mutex);
        return fleet.snapshots;
    };
    // The fleet sets no reasons itself, so a monitor that is not up gets this one when its details
    // are asked for.
    source.details = [](MonitorInfo &m) {
        if (m.status == STATUS_UP || !m.reason.empty()) return;
        m.reason = "timeout";
        m.reason_text = "no answer within the timeout";
    };
    const std::optional<uptimectl::ListenAddress> address = uptimectl::parse_listen_address(listen);
    if (!address) return 2;
    uptimectl::StatusServer server(*address, counters, fleet.dir, {}, {}, {}, {}, std::move(source));
    // The address comes from the server, not from `listen`, because port 0 leaves the choice of
    // port to the system.
    fmt::print(stderr, "Serving the status page on http://{}/\n", uptimectl::url_authority(server.address()));
    std::thread writer([&fleet] { write_results(fleet); });
    // Blocks until a signal ends the writer. The server is stopped after that, while the fleet its
    // source refers to still exists.
    writer.join();
    server.stop();
    return 0;
}
