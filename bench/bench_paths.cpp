// In-process paths of the engine, each beside a baseline that does the least
// work producing the same bytes: recording a result, the ninety-day figure,
// the two views, saving and loading the whole state, and one add.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "history/history.h"
#include "support/bench_support.h"
#include "uptime_engine.h"

namespace {

using bench::History;
using bench::WorldSpec;

// A baseline's own table lock: the least any shared table pays per call.
std::mutex s_baseline_lock;

const WorldSpec ONE_EMPTY{1, 99, "none", History::empty};
const WorldSpec ONE_RECENT{1, 99, "none", History::recent};
const WorldSpec ONE_OLD{1, 99, "none", History::old};
const WorldSpec FULL_TABLE{128, 0, "http://127.0.0.1:8080/health", History::recent};
const WorldSpec ALMOST_FULL_TABLE{127, 0, "http://127.0.0.1:8080/health", History::recent};

int64_t now_s() {
    return static_cast<int64_t>(std::time(nullptr));
}

// ---- recording a result

void baseline_record(ue::Monitor &m, int32_t status, int64_t time, double latency) {
    std::lock_guard lock(s_baseline_lock);
    m.heartbeats[m.hb_head] = {time, static_cast<uint8_t>(status), static_cast<float>(latency)};
    m.hb_head = (m.hb_head + 1) % ue::HEARTBEAT_CAPACITY;
    if (m.hb_count < ue::HEARTBEAT_CAPACITY) m.hb_count++;
    // The day's bucket, else the free one at the highest position, else the
    // one of the smallest day: the placement the heartbeat file records.
    int64_t day = time / ue::SECONDS_PER_DAY;
    ue::DailyBucket *bucket = nullptr, *spare = nullptr;
    for (auto &b : m.daily_buckets) {
        if (b.total_count == 0) {
            spare = &b;
        } else if (b.day == day) {
            bucket = &b;
            break;
        } else if (spare == nullptr || (spare->total_count != 0 && b.day < spare->day)) {
            spare = &b;
        }
    }
    if (bucket == nullptr) {
        bucket = spare;
        *bucket = {day, 0, 0};
    }
    bucket->total_count++;
    if (status == STATUS_UP) bucket->up_count++;
    m.status = status;
    m.last_latency_ms = latency;
    m.last_check = time;
}

void BM_record_engine(benchmark::State &state) {
    const std::string id = bench::ensure_world(ONE_EMPTY)[0];
    int64_t time = now_s();
    for (auto _ : state) benchmark::DoNotOptimize(uptime_heartbeat_record(id.c_str(), STATUS_UP, time, 12.5));
}

void BM_record_baseline(benchmark::State &state) {
    static ue::Monitor record;
    int64_t time = now_s();
    for (auto _ : state) {
        baseline_record(record, STATUS_UP, time, 12.5);
        benchmark::ClobberMemory();
    }
}

// ---- the ninety-day figure

double bucket_percent(const ue::Monitor &m, int64_t now) {
    int64_t from = now / ue::SECONDS_PER_DAY - ue::DAILY_BUCKET_COUNT;
    uint64_t up = 0, total = 0;
    for (const auto &b : m.daily_buckets)
        if (b.total_count != 0 && b.day >= from) {
            up += b.up_count;
            total += b.total_count;
        }
    if (total == 0) return -1.0;
    double pct = 100.0 * static_cast<double>(up) / static_cast<double>(total);
    return pct > 100.0 ? 100.0 : pct;
}

double baseline_percent(const ue::Monitor &m) {
    std::lock_guard lock(s_baseline_lock);
    double pct = bucket_percent(m, now_s());
    if (pct >= 0.0) return pct;
    if (m.hb_count == 0) return 100.0;
    // The held slots in any order: a full ring is the whole array.
    int up = 0;
    for (int k = 0; k < m.hb_count; k++) {
        int slot = m.hb_count == ue::HEARTBEAT_CAPACITY ? k : ue::ring_slot(m, k);
        up += m.heartbeats[slot].status == STATUS_UP;
    }
    return 100.0 * up / m.hb_count;
}

void percent_engine(benchmark::State &state, const WorldSpec &spec) {
    const std::string id = bench::ensure_world(spec)[0];
    for (auto _ : state) benchmark::DoNotOptimize(uptime_get_percent_90d(id.c_str()));
}

void percent_baseline(benchmark::State &state, const WorldSpec &spec) {
    bench::ensure_world(spec);
    static ue::Monitor record;
    record = ue::s_monitors[0];
    if (std::abs(baseline_percent(record) - uptime_get_percent_90d(ue::s_monitors[0].id)) > 1e-9)
        state.SkipWithError("baseline figure differs from the engine's");
    for (auto _ : state) benchmark::DoNotOptimize(baseline_percent(record));
}

// ---- the two views, against building and writing the same document directly

const char *type_name(int32_t type) {
    static const char *const names[] = {"HTTP", "TCP_PORT", "DNS", "PING"};
    return static_cast<uint32_t>(type) < 4 ? names[type] : "UNKNOWN";
}

// Builds and writes the monitors list from the records; the caller frees it.
char *baseline_list(std::size_t *length) {
    std::lock_guard lock(s_baseline_lock);
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_arr(doc);
    yyjson_mut_doc_set_root(doc, root);
    int64_t now = now_s();
    for (int i = 0; i < ue::s_monitor_count; i++) {
        const ue::Monitor &m = ue::s_monitors[i];
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_str(doc, obj, "id", m.id);
        yyjson_mut_obj_add_str(doc, obj, "name", m.name);
        yyjson_mut_obj_add_int(doc, obj, "type", m.type);
        yyjson_mut_obj_add_str(doc, obj, "type_name", type_name(m.type));
        yyjson_mut_obj_add_str(doc, obj, "target", m.target);
        yyjson_mut_obj_add_int(doc, obj, "interval_sec", m.interval_sec);
        yyjson_mut_obj_add_int(doc, obj, "status", m.status);
        yyjson_mut_obj_add_real(doc, obj, "latency_ms", m.last_latency_ms);
        yyjson_mut_obj_add_int(doc, obj, "last_check", m.last_check);
        double pct = bucket_percent(m, now);
        yyjson_mut_obj_add_real(doc, obj, "uptime_90d", pct < 0.0 ? 100.0 : pct);
        yyjson_mut_arr_append(root, obj);
    }
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, length, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

// Builds and writes every heartbeat of the first record, oldest first.
char *baseline_heartbeats(std::size_t *length) {
    std::lock_guard lock(s_baseline_lock);
    const ue::Monitor &m = ue::s_monitors[0];
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_arr(doc);
    yyjson_mut_doc_set_root(doc, root);
    for (int k = 0; k < m.hb_count; k++) {
        const ue::Heartbeat &hb = m.heartbeats[ue::ring_slot(m, k)];
        yyjson_mut_val *obj = yyjson_mut_obj(doc);
        yyjson_mut_obj_add_int(doc, obj, "time", hb.time);
        yyjson_mut_obj_add_int(doc, obj, "status", hb.status);
        yyjson_mut_obj_add_real(doc, obj, "latency_ms", static_cast<double>(hb.latency_ms));
        yyjson_mut_arr_append(root, obj);
    }
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, length, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

// Checks once that the baseline writes the engine's very text, then times it.
void run_view_baseline(benchmark::State &state, const WorldSpec &spec, const char *(*view)(),
                       char *(*baseline)(std::size_t *)) {
    bench::ensure_world(spec);
    std::size_t length = 0;
    char *text = baseline(&length);
    bool same = text != nullptr && std::strcmp(text, view()) == 0;
    std::free(text);
    if (!same) state.SkipWithError("baseline text differs from the engine's view");
    for (auto _ : state) {
        text = baseline(&length);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

template <typename View>
void run_view_engine(benchmark::State &state, const WorldSpec &spec, View view) {
    bench::ensure_world(spec);
    std::size_t length = std::strlen(view());
    for (auto _ : state) benchmark::DoNotOptimize(view());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

const char *list_view() {
    return uptime_monitors_list_json();
}
const char *heartbeats_view() {
    return uptime_get_heartbeats_json(ue::s_monitors[0].id, 0);
}

void BM_list_engine(benchmark::State &state) {
    run_view_engine(state, FULL_TABLE, list_view);
}
void BM_list_baseline(benchmark::State &state) {
    run_view_baseline(state, FULL_TABLE, list_view, baseline_list);
}
void BM_heartbeats_engine(benchmark::State &state) {
    const std::string id = bench::ensure_world(ONE_RECENT)[0];
    run_view_engine(state, ONE_RECENT, [&id] { return uptime_get_heartbeats_json(id.c_str(), 0); });
}
void BM_heartbeats_baseline(benchmark::State &state) {
    run_view_baseline(state, ONE_RECENT, heartbeats_view, baseline_heartbeats);
}

// ---- the whole state on disk: save, load, and the rewrite that an add makes

// One file as the engine last wrote it, with its place and whether it is synced.
struct FileImage {
    std::string relative;
    std::string bytes;
    bool sync;
};

// The files a save writes, in its order: config.json, every monitor's
// heartbeat file and reasons file, monitors.json. Empty when the engine
// wrote none of them.
std::vector<FileImage> snapshot(const std::string &dir, int monitors, bool with_config) {
    std::vector<FileImage> images;
    if (with_config) images.push_back({"config.json", {}, true});
    for (int i = 0; i < monitors; i++) {
        const std::string monitor_dir = std::string("data/") + ue::s_monitors[i].id;
        images.push_back({monitor_dir + "/heartbeats.dat", {}, false});
        images.push_back({monitor_dir + "/reasons.dat", {}, false});
    }
    images.push_back({"monitors.json", {}, true});
    for (auto &image : images) {
        image.bytes = bench::read_whole_file(dir + "/" + image.relative);
        if (image.bytes.empty()) return {};
    }
    return images;
}

void write_images(const std::string &dir, const std::vector<FileImage> &images) {
    for (const auto &image : images) {
        iovec part{const_cast<char *>(image.bytes.data()), image.bytes.size()};
        bench::write_and_rename(dir + "/" + image.relative, &part, 1, image.sync);
    }
}

// A copy of the images' directory tree, made once per table.
std::string baseline_tree(const std::vector<FileImage> &images) {
    std::string dir = bench::make_scratch_dir("raw");
    for (const auto &image : images) {
        auto slash = image.relative.rfind('/');
        if (slash != std::string::npos) bench::make_dirs(dir + "/" + image.relative.substr(0, slash));
    }
    return dir;
}

std::size_t total_bytes(const std::vector<FileImage> &images) {
    std::size_t sum = 0;
    for (const auto &image : images) sum += image.bytes.size();
    return sum;
}

void BM_save_engine(benchmark::State &state) {
    bench::ensure_world(FULL_TABLE);
    for (auto _ : state) benchmark::DoNotOptimize(uptime_save_state());
    auto images = snapshot(bench::world_dir(), ue::s_monitor_count, true);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(images)));
}

void BM_save_baseline(benchmark::State &state) {
    bench::ensure_world(FULL_TABLE);
    auto images = snapshot(bench::world_dir(), ue::s_monitor_count, true);
    if (images.empty()) return state.SkipWithError("the engine wrote no files");
    std::string dir = baseline_tree(images);
    for (auto _ : state) write_images(dir, images);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(images)));
}

void BM_init_engine(benchmark::State &state) {
    static std::string dir;
    if (dir.empty()) {
        bench::ensure_world(FULL_TABLE);
        dir = bench::world_dir();
        bench::stop_world();  // writes the table; each round loads it and stops again
    }
    for (auto _ : state) {
        uptime_engine_init(dir.c_str());
        state.PauseTiming();
        bool loaded = ue::s_monitor_count == FULL_TABLE.count;
        uptime_engine_cleanup();
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("the engine loaded no table");
            break;
        }
    }
}

// Reads each file whole into memory prepared for it and parses the two JSON
// texts. Before each round the files are rewritten (not timed), as the
// engine's stop rewrites them before each of its rounds, so that both read
// freshly written files.
void BM_init_baseline(benchmark::State &state) {
    bench::ensure_world(FULL_TABLE);
    auto images = snapshot(bench::world_dir(), ue::s_monitor_count, true);
    if (images.empty()) return state.SkipWithError("the engine wrote no files");
    std::string dir = baseline_tree(images);
    std::vector<std::string> buffers;
    for (const auto &image : images) buffers.emplace_back(image.bytes.size(), '\0');
    for (auto _ : state) {
        state.PauseTiming();
        write_images(dir, images);
        state.ResumeTiming();
        for (std::size_t i = 0; i < images.size(); i++) {
            std::string path = dir + "/" + images[i].relative;
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            benchmark::DoNotOptimize(read(fd, buffers[i].data(), buffers[i].size()));
            close(fd);
            if (images[i].sync) yyjson_doc_free(yyjson_read(buffers[i].data(), buffers[i].size(), 0));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(images)));
}

// An add at 127 monitors: one record more, then monitors.json and all 128
// monitors' heartbeat and reasons files rewritten. The delete that restores
// 127 is not timed.
void BM_add_engine(benchmark::State &state) {
    bench::ensure_world(ALMOST_FULL_TABLE);
    for (auto _ : state) {
        char id[UPTIME_ID_BUFFER_SIZE];
        if (uptime_monitor_add("one more", HTTP, "http://127.0.0.1:8080/", 60, id) != 0)
            return state.SkipWithError("add failed");
        state.PauseTiming();
        uptime_monitor_delete(id);
        state.ResumeTiming();
    }
}

void BM_add_baseline(benchmark::State &state) {
    bench::ensure_world(ALMOST_FULL_TABLE);
    char id[UPTIME_ID_BUFFER_SIZE];
    uptime_monitor_add("one more", HTTP, "http://127.0.0.1:8080/", 60, id);
    auto images = snapshot(bench::world_dir(), ue::s_monitor_count, false);
    uptime_monitor_delete(id);
    if (images.empty()) return state.SkipWithError("the engine wrote no files");
    std::string dir = baseline_tree(images);
    for (auto _ : state) write_images(dir, images);
}

// Registered in this order so that benchmarks sharing a table run one after another.
BENCHMARK(BM_record_engine)->Name("record/engine");
BENCHMARK(BM_record_baseline)->Name("record/baseline");
BENCHMARK_CAPTURE(percent_engine, buckets, ONE_RECENT)->Name("percent/buckets/engine");
BENCHMARK_CAPTURE(percent_baseline, buckets, ONE_RECENT)->Name("percent/buckets/baseline");
BENCHMARK(BM_heartbeats_engine)->Name("view/heartbeats/engine");
BENCHMARK(BM_heartbeats_baseline)->Name("view/heartbeats/baseline");
BENCHMARK_CAPTURE(percent_engine, ring, ONE_OLD)->Name("percent/ring/engine");
BENCHMARK_CAPTURE(percent_baseline, ring, ONE_OLD)->Name("percent/ring/baseline");
BENCHMARK(BM_list_engine)->Name("view/list/engine");
BENCHMARK(BM_list_baseline)->Name("view/list/baseline");
BENCHMARK(BM_save_engine)->Name("save_state/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_save_baseline)->Name("save_state/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_init_baseline)->Name("init/baseline")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_init_engine)->Name("init/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_add_engine)->Name("add_at_127/engine")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_add_baseline)->Name("add_at_127/baseline")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
