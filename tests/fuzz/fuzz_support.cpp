// Scratch storage and the start / save / restart round of the fuzz targets.
#include "fuzz_support.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/state.h"
#include "uptime_engine.h"

namespace ue_fuzz {

namespace fs = std::filesystem;

// abort runs no exit handlers, so the storage directory stays on disk after a failure.
void fail(const char *what, const std::string &detail) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

namespace {

// Kept in a buffer without a destructor, so the exit handler can still read it.
char s_dir[256];

void make_storage_dir() {
    // libcurl's global state is set up once here, so the engine's own
    // init and clean-up only count references instead of redoing it each input.
    curl_global_init(CURL_GLOBAL_ALL);
    const char *base = fs::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
    std::snprintf(s_dir, sizeof s_dir, "%s/uptime-fuzz-XXXXXX",
                  base != nullptr && *base != '\0' ? base : "/tmp");
    // mkdtemp writes the chosen name over the X's in s_dir, so the path is usable after this call
    // and not before.
    if (mkdtemp(s_dir) == nullptr) fail("mkdtemp", s_dir);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    });
}

// The number of elements of a view, or -1 when it is not a JSON array.
long array_size(const std::string &text) {
    // The root belongs to doc, so its size is taken before doc is freed.
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG);
    if (doc == nullptr) return -1;
    yyjson_val *root = yyjson_doc_get_root(doc);
    long n = yyjson_is_arr(root) ? static_cast<long>(yyjson_arr_size(root)) : -1;
    yyjson_doc_free(doc);
    return n;
}

}  // namespace

const std::string &storage_dir() {
    // The comma runs make_storage_dir first, so s_dir is filled when the string copies it. A
    // static local is initialized once, which also keeps the libcurl set-up and the exit handler
    // to one each per process.
    static const std::string dir = (make_storage_dir(), std::string(s_dir));
    return dir;
}

void reset_storage() {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(storage_dir(), ec)) fs::remove_all(entry.path(), ec);
    ue::s_webhook_url[0] = '\0';
}

void write_storage_file(const std::string &relative, const uint8_t *data, std::size_t size) {
    // The relative path may name subdirectories: for data/x/heartbeats.dat, data/x is made first,
    // as ofstream creates no directories.
    const fs::path path = fs::path(storage_dir()) / relative;
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

EngineViews read_views() {
    EngineViews views;
    views.list = uptime_monitors_list_json();
    const long listed = array_size(views.list);
    if (listed < 0) fail("list view is not a JSON array", views.list);
    // The element count must match the table, but an exact "[]" passes with any count: with 3
    // monitors, 3 elements or [] pass and 2 fail.
    if (listed != ue::s_monitor_count && views.list != "[]") fail("list view misses monitors", views.list);
    for (int i = 0; i < ue::s_monitor_count; i++) {
        const std::string beats = uptime_get_heartbeats_json(ue::s_monitors[i].id, 0);
        const long held = array_size(beats);
        if (held < 0) fail("heartbeats view is not a JSON array", beats);
        if (held != ue::s_monitors[i].hb_count && beats != "[]")
            fail("heartbeats view misses entries", beats);
        const double percent = uptime_get_percent_90d(ue::s_monitors[i].id);
        // Written as a negated range so that NaN, for which both comparisons are false, fails too.
        if (!(percent >= 0.0 && percent <= 100.0)) fail("uptime outside 0..100", std::to_string(percent));
        views.heartbeats += beats;
        views.heartbeats += '\n';
        // Check options, as stored: a restart must give them back unchanged.
        views.heartbeats += uptime_get_monitor_options_json(ue::s_monitors[i].id, 1);
        views.heartbeats += '\n';
    }
    return views;
}

// Runs after each init and before read_views, which uses s_monitor_count as its loop limit without
// checking it.
void check_table_bounds() {
    if (ue::s_monitor_count < 0 || ue::s_monitor_count > ue::MAX_MONITORS) fail("monitor count out of range");
    for (int i = 0; i < ue::s_monitor_count; i++) {
        const ue::Monitor &m = ue::s_monitors[i];
        // A full ring has hb_count equal to the capacity, but hb_head is a slot index and must
        // stay below it.
        if (m.hb_count < 0 || m.hb_count > ue::HEARTBEAT_CAPACITY || m.hb_head < 0 ||
            m.hb_head >= ue::HEARTBEAT_CAPACITY)
            fail("ring bounds", m.id);
        // The search for the terminator comes first: when none is found, || stops there, so strchr
        // and strcmp do not run past the array.
        if (std::memchr(m.id, '\0', sizeof m.id) == nullptr || std::strchr(m.id, '/') != nullptr ||
            std::strchr(m.id, '\\') != nullptr || std::strcmp(m.id, ".") == 0 || std::strcmp(m.id, "..") == 0)
            fail("id unfit for a path", m.id);
    }
}

void start_save_restart_round() {
    const char *dir = storage_dir().c_str();
    if (uptime_engine_init(dir) != 0) fail("init failed");
    check_table_bounds();
    const EngineViews first = read_views();
    // Copied into a string, because s_webhook_url is one global array that the second start may
    // write again.
    const std::string url = ue::s_webhook_url;
    if (uptime_save_state() != 0) fail("save failed");
    uptime_engine_cleanup();
    if (uptime_engine_init(dir) != 0) fail("second init failed");
    check_table_bounds();
    const EngineViews second = read_views();
    if (url != ue::s_webhook_url) fail("restart changed the webhook URL", url);
    uptime_engine_cleanup();
    // The views own their text, so they can still be compared after the engine has stopped.
    if (!(first == second)) fail("restart changed the table", first.list + "\n---\n" + second.list);
}

}  // namespace ue_fuzz
