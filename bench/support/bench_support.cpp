// Scratch directories, clocks, resource readings, the raw atomic write and
// the shared engine world of the benchmark programs.
#include "bench_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "uptime_engine.h"

namespace bench {

namespace {

// The function-local static is built on first use. make_scratch_dir touches it before calling
// atexit, so it is destroyed only after remove_scratch_dirs has run.
std::vector<std::string> &scratch_dirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return ::remove(path);
}

void remove_scratch_dirs() {
    // Stopping the engine writes its files, so this must come before the directories are removed.
    if (ue::s_initialized.load() != 0) uptime_engine_cleanup();
    // FTW_DEPTH hands over a directory after its contents, as remove needs it empty; FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    for (const auto &dir : scratch_dirs()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Reads errno, so call it straight after the failing call. abort skips the atexit handler, which
// leaves the scratch directories on disk.
[[noreturn]] void die(const char *what, const std::string &path) {
    std::fprintf(stderr, "bench: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

}  // namespace

std::string make_scratch_dir(const char *tag) {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/uptime-bench-" + tag + "-XXXXXX";
    // mkdtemp overwrites the six X in place, hence a writable, NUL-ended copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) die("cannot make", pattern);
    if (scratch_dirs().empty()) std::atexit(remove_scratch_dirs);
    scratch_dirs().emplace_back(name.data());
    return scratch_dirs().back();
}

void make_dirs(const std::string &path) {
    // Starting at 1 skips a leading slash: "/a/b" makes "/a", then "/a/b". An empty path makes
    // nothing, and a part that already exists is accepted.
    for (std::size_t at = 1; at <= path.size(); at++)
        if (at == path.size() || path[at] == '/') {
            std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) die("cannot make", part);
        }
}

// Only the difference between two readings has a meaning.
double monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {

// A figure in KiB of /proc/self/status, by its field ("VmRSS:"); -1 when absent.
long status_kib(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}

}  // namespace

long resident_kib() {
    return status_kib("VmRSS:");
}

long peak_resident_kib() {
    return status_kib("VmHWM:");
}

double quantile(std::vector<double> &samples, double q) {
    if (samples.empty()) return 0.0;
    // Rounds to the nearest rank: 10 samples at q 0.95 give 0.95 * 9 + 0.5 = 9.05, index 9. A q
    // above 1 could index past the end.
    auto at = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return samples[at];
}

void write_and_rename(const std::string &path, const iovec *parts, int count, bool sync) {
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) die("cannot open", temp);
    std::size_t want = 0;
    for (int i = 0; i < count; i++) want += parts[i].iov_len;
    // A partial write is not resumed but ends the program, so one call must take the whole total.
    if (writev(fd, parts, count) != static_cast<ssize_t>(want)) die("short write to", temp);
    // Syncing before the rename keeps the final name from pointing at data that has not reached
    // the disk.
    if (sync && fsync(fd) != 0) die("cannot fsync", temp);
    if (close(fd) != 0) die("cannot close", temp);
    if (rename(temp.c_str(), path.c_str()) != 0) die("cannot rename", temp);
}

// Returns an empty string for a file that cannot be opened or reports size 0; a read that ends
// early returns the bytes got so far.
std::string read_whole_file(const std::string &path) {
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    close(fd);
    return bytes;
}

DatHeader dat_header(const ue::Monitor &record) {
    DatHeader header{};
    // Four 32-bit values in the machine's byte order follow the 8-byte tag: 8 + 16 fills the 24
    // bytes.
    const int32_t fields[4] = {1, record.hb_count, record.hb_head, ue::HEARTBEAT_CAPACITY};
    std::memcpy(header.bytes, "VLUPTIME", 8);
    std::memcpy(header.bytes + 8, fields, sizeof fields);
    return header;
}

// Nothing is copied: record and header must outlive the use of parts. The casts are there because
// iov_base is not const.
void dat_parts(const ue::Monitor &record, const DatHeader &header, iovec parts[3]) {
    parts[0] = {const_cast<char *>(header.bytes), sizeof header.bytes};
    parts[1] = {const_cast<ue::Heartbeat *>(record.heartbeats), sizeof record.heartbeats};
    parts[2] = {const_cast<ue::DailyBucket *>(record.daily_buckets), sizeof record.daily_buckets};
}

void fill_history(const char *id, int64_t until) {
    const int64_t span = 89 * ue::SECONDS_PER_DAY;
    for (int k = 0; k < ue::HEARTBEAT_CAPACITY; k++) {
        // Multiplying before dividing avoids accumulating rounding error. Times rise from until -
        // span at k = 0 to one step short of until.
        int64_t time = until - span + span * k / ue::HEARTBEAT_CAPACITY;
        // Every 17th result from k = 0 is down: 241 of 4096, so about 94.1% are up.
        int32_t status = k % 17 == 0 ? STATUS_DOWN : STATUS_UP;
        uptime_heartbeat_record(id, status, time, 10.0 + (k % 250) * 0.37);
    }
}

namespace {
// s_world describes what the engine holds and s_world_ids lists its monitors in table order;
// change them together, since ensure_world compares against both.
WorldSpec s_world;
std::vector<std::string> s_world_ids;
std::string s_world_dir;
}  // namespace

const std::vector<std::string> &ensure_world(const WorldSpec &spec) {
    WorldSpec grown = s_world;
    // With the count replaced, grown == spec means that type, target and history are unchanged.
    grown.count = spec.count;
    bool running = ue::s_initialized.load() != 0;
    if (running && spec == s_world) return s_world_ids;
    // A few monitors too many are deleted; many are cheaper to start afresh.
    if (running && grown == spec && spec.count < s_world.count && s_world.count - spec.count <= 8) {
        while (static_cast<int>(s_world_ids.size()) > spec.count) {
            // Deleting from the end keeps the names service-0 to service-(count - 1) without gaps,
            // so later growth continues the numbering.
            uptime_monitor_delete(s_world_ids.back().c_str());
            s_world_ids.pop_back();
        }
        s_world = spec;
        return s_world_ids;
    }
    // Growth skips this block and keeps the running engine; the loop below then adds from the
    // current size, or from 0 after stop_world has cleared the ids.
    if (!running || !(grown == spec) || spec.count < s_world.count) {
        stop_world();
        s_world_dir = make_scratch_dir("world");
        uptime_engine_init(s_world_dir.c_str());
        uptime_set_webhook_url("");
    }
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (int i = static_cast<int>(s_world_ids.size()); i < spec.count; i++) {
        char id[UPTIME_ID_BUFFER_SIZE] = {};
        std::string name = "service-" + std::to_string(i);
        if (uptime_monitor_add(name.c_str(), spec.type, spec.target.c_str(), 60, id) != 0) {
            std::fprintf(stderr, "bench: monitor add failed: %s\n", uptime_last_error());
            std::abort();
        }
        s_world_ids.emplace_back(id);
        if (spec.history == History::recent) fill_history(id, now);
        // These results lie 289 to 200 days back, wholly outside the 90-day window.
        if (spec.history == History::old) fill_history(id, now - 200 * ue::SECONDS_PER_DAY);
    }
    // Recording writes nothing to disk, so without this save the last monitor's history would
    // exist only in memory.
    uptime_save_state();
    s_world = spec;
    return s_world_ids;
}

const std::string &world_dir() {
    return s_world_dir;
}

// Also works when the engine is already stopped. It empties the vector that ensure_world returned
// by reference, while s_world_dir and its files stay until exit.
void stop_world() {
    if (ue::s_initialized.load() != 0) uptime_engine_cleanup();
    s_world = WorldSpec{};
    s_world_ids.clear();
}

}  // namespace bench
