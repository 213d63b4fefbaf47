// A process killed while it writes leaves every file old or new and whole.
// Temporary files of a killed writer may stay behind; nothing reads them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/monitor_table.h"
#include "core/raii.h"
#include "core/state.h"
#include "storage/storage.h"
#include "storage_support.h"

using namespace ue_test;

namespace {

// The child's endless stream of changes: adds, deletes, results, saves,
// and single heartbeat file rewrites as checks make them.
[[noreturn]] void run_writer(const std::string &dir, unsigned seed) {
    uptime_engine_init(dir.c_str());
    std::minstd_rand rng(seed);
    for (int64_t t = 1;; t++) {
        char id[UPTIME_ID_BUFFER_SIZE];
        if (ue::s_monitor_count < 12)
            uptime_monitor_add(("m" + std::to_string(t)).c_str(), 0, "127.0.0.1", 60, id);
        else
            uptime_monitor_delete(ue::s_monitors[rng() % 12].id);
        for (int k = 0; k < 20; k++) {
            const std::string picked = ue::s_monitors[rng() % ue::s_monitor_count].id;
            uptime_heartbeat_record(picked.c_str(), static_cast<int32_t>(rng() % 2), t * 100 + k, k * 1.5);
            ue::EngineLock lock;
            ue::save_monitor_dat(ue::s_monitors[ue::find_monitor(picked.c_str())]);
        }
        uptime_set_webhook_url(("http://127.0.0.1:9/" + std::to_string(t)).c_str());
        uptime_save_state();
    }
}

// Every file the engine reads is whole.
void expect_whole_files(const TempDir &dir) {
    ue::YyjsonDoc monitors(yyjson_read_file(dir.file("monitors.json").c_str(),
                                            YYJSON_READ_ALLOW_INVALID_UNICODE | YYJSON_READ_ALLOW_INF_AND_NAN,
                                            nullptr, nullptr));
    ASSERT_TRUE(monitors) << read_file(dir.file("monitors.json"));
    EXPECT_TRUE(yyjson_is_arr(yyjson_doc_get_root(monitors.get())));
    if (path_exists(dir.file("config.json"))) {
        ue::YyjsonDoc config(yyjson_read_file(dir.file("config.json").c_str(), 0, nullptr, nullptr));
        EXPECT_TRUE(config) << read_file(dir.file("config.json"));
    }
    for (const std::string &name : list_dir(dir.file("data"))) {
        if (name.find(".tmp.") != std::string::npos || !is_directory(dir.file("data/" + name))) continue;
        const std::string path = dat_path(dir, name);
        if (!path_exists(path)) continue;  // added but killed before its first write
        const std::string bytes = read_file(path);
        ASSERT_EQ(bytes.size(), kDatSize) << path;
        EXPECT_EQ(bytes.compare(0, 8, "VLUPTIME"), 0);
        EXPECT_EQ(get_le<int32_t>(bytes, 20), 4096);
        int32_t count = get_le<int32_t>(bytes, 12), head = get_le<int32_t>(bytes, 16);
        EXPECT_TRUE(count >= 0 && count <= 4096 && head >= 0 && head < 4096);
    }
}

TEST(KillSafetyTest, KilledWriterLeavesOldOrNewFiles) {
    TempDir dir;
    std::minstd_rand rng(std::random_device{}());
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) run_writer(dir.path(), static_cast<unsigned>(rng()));
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + rng() % 240));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";
        if (!path_exists(dir.file("monitors.json"))) continue;  // killed before the first add was saved
        expect_whole_files(dir);
    }
    // The next start takes exactly the table the file holds, temporaries aside.
    ASSERT_EQ(uptime_engine_init(dir.path().c_str()), 0);
    ue::YyjsonDoc monitors(
        yyjson_read_file(dir.file("monitors.json").c_str(), YYJSON_READ_NOFLAG, nullptr, nullptr));
    ASSERT_TRUE(monitors);
    EXPECT_EQ(static_cast<std::size_t>(ue::s_monitor_count),
              yyjson_arr_size(yyjson_doc_get_root(monitors.get())));
    uptime_engine_cleanup();
    expect_whole_files(dir);
}

}  // namespace
