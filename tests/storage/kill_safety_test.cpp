// A process killed while it writes leaves every file old or new and whole.
// Temporary files of a killed writer stay behind until the next start, which
// removes them; nothing reads them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/owners.h"
#include "core/monitor_table.h"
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
            const std::string picked = ue::s_monitors[rng() % static_cast<unsigned>(ue::s_monitor_count)].id;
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
    // ...and removes the temporary files the killed writers left.
    EXPECT_EQ(temp_files_under(dir.path()), std::vector<std::string>{});
    uptime_engine_cleanup();
    expect_whole_files(dir);
}

// The child of the check test: checks the monitors round-robin for ever
// and, once each check has returned with its reason, names its monitor on
// the pipe.
[[noreturn]] void run_checker(const std::string &dir, int report_fd) {
    if (uptime_engine_init(dir.c_str()) != 0) _exit(3);
    const int count = ue::s_monitor_count;
    std::vector<std::string> ids;
    for (int i = 0; i < count; i++) ids.emplace_back(ue::s_monitors[i].id);
    for (unsigned n = 0;; n++) {
        const unsigned char index = static_cast<unsigned char>(n % static_cast<unsigned>(count));
        int32_t reason = REASON_UNKNOWN;
        if (uptime_check_now_reason(ids[index].c_str(), nullptr, nullptr, &reason, nullptr) != 0 ||
            reason != REASON_OTHER)
            _exit(4);
        if (write(report_fd, &index, 1) != 1) _exit(5);
    }
}

// Results counted in the file's day buckets, and its ring count; -1 for a
// file the loader would refuse.
struct FileCounts {
    int64_t counted = -1;
    int32_t held = -1;
};

FileCounts read_counts(const std::string &path) {
    const std::string bytes = read_file(path);
    FileCounts c;
    if (bytes.size() != kDatSize || bytes.compare(0, 8, "VLUPTIME") != 0 ||
        get_le<int32_t>(bytes, 20) != 4096)
        return c;
    const int32_t count = get_le<int32_t>(bytes, 12), head = get_le<int32_t>(bytes, 16);
    if (count < 0 || count > 4096 || head < 0 || head >= 4096) return c;
    c.held = count;
    c.counted = 0;
    for (int b = 0; b < 90; b++)
        c.counted += get_le<uint32_t>(bytes, kBucketOffset + 16 * static_cast<std::size_t>(b) + 12);
    return c;
}

// A heartbeat by its ring slot and time.
using HeldBeat = std::pair<std::size_t, int64_t>;

// The held heartbeats of the heartbeat file at dat whose reason the reasons
// file at reasons lacks (the entry in their slot must repeat the heartbeat's
// time and status, with the reason of a check of type 99), and the slot of
// the header's head and the time of the newest; false when the reasons file
// would not load.
bool beats_without_reason(const std::string &dat, const std::string &reasons, std::vector<HeldBeat> &missing,
                          std::size_t &head_slot, int64_t &newest_time) {
    const std::string beats = read_file(dat), kept = read_file(reasons);
    if (kept.size() != 66584 || kept.compare(0, 8, "VLREASON") != 0) return false;
    const int32_t count = get_le<int32_t>(beats, 12), head = get_le<int32_t>(beats, 16);
    head_slot = static_cast<std::size_t>(head);
    newest_time = get_le<int64_t>(beats, kRingOffset + 13 * static_cast<std::size_t>((head + 4095) % 4096));
    for (int32_t k = 0; k < count; k++) {
        const std::size_t slot = static_cast<std::size_t>((head - count + k + 8192) % 4096);
        const std::size_t beat = kRingOffset + 13 * slot, entry = 24 + 16 * slot;
        if (beats.compare(beat, 9, kept, entry, 9) != 0 || kept[entry + 9] != REASON_OTHER)
            missing.emplace_back(slot, get_le<int64_t>(beats, beat));
    }
    return true;
}

TEST(KillSafetyTest, ChecksKilledAtRandomMomentsLoseNoResultThatWasReturned) {
    TempDir dir;
    ASSERT_EQ(uptime_engine_init(dir.path().c_str()), 0);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; i++) {
        char id[UPTIME_ID_BUFFER_SIZE];
        ASSERT_EQ(uptime_monitor_add(("m" + std::to_string(i)).c_str(), 99, "none", 1, id), 0);
        ids.emplace_back(id);
    }
    uptime_engine_cleanup();

    std::minstd_rand rng(std::random_device{}());
    std::vector<int64_t> returned(ids.size(), 0);
    std::vector<std::set<HeldBeat>> unreturned(ids.size());  // held heartbeats of killed checks
    const int rounds = 40;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        int report[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            run_checker(dir.path(), report[1]);
        }
        close(report[1]);
        // Read the reports while the child runs, so that it never waits on the pipe.
        auto count_reports = [&](int timeout_ms) {
            unsigned char got[4096];
            pollfd p{report[0], POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t n = read(report[0], got, sizeof got);
            for (ssize_t i = 0; i < n; i++) returned[got[i]]++;
            return n > 0;
        };
        const auto kill_at =
            std::chrono::steady_clock::now() + std::chrono::microseconds(5000 + rng() % 120000);
        while (std::chrono::steady_clock::now() < kill_at) count_reports(1);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the checker ended by itself with " << WEXITSTATUS(status);
        while (count_reports(0)) {
        }
        close(report[0]);

        for (std::size_t i = 0; i < ids.size(); i++) {
            const FileCounts c = read_counts(dat_path(dir, ids[i]));
            ASSERT_GE(c.counted, 0) << ids[i] << ": the file does not load";
            // Every result returned is in; at most the one under way when a
            // child was killed (its report unwritten) may be in besides.
            EXPECT_GE(c.counted, returned[i]) << ids[i];
            EXPECT_LE(c.counted, returned[i] + round + 1) << ids[i];
            EXPECT_GE(c.held, std::min<int64_t>(returned[i], 4096)) << ids[i];
            if (c.held == 0) continue;
            // Every held heartbeat has its reason, but those whose check was
            // killed before it returned: each the newest when it was killed,
            // or, killed before the header was written, in the head's slot
            // (the oldest of a full ring) with a time no older than the newest.
            std::vector<HeldBeat> missing;
            std::size_t head = 0;
            int64_t newest_time = 0;
            ASSERT_TRUE(beats_without_reason(dat_path(dir, ids[i]),
                                             dir.file("data/" + ids[i] + "/reasons.dat"), missing, head,
                                             newest_time))
                << ids[i] << ": the reasons file does not load";
            for (const HeldBeat &beat : missing) {
                const bool in_flight =
                    beat.first == (head + 4095) % 4096 || (beat.first == head && beat.second >= newest_time);
                EXPECT_TRUE(in_flight || unreturned[i].count(beat) != 0)
                    << ids[i] << ": the result in slot " << beat.first << " lost its reason";
                unreturned[i].insert(beat);
            }
        }
        if (HasFailure()) return;
    }
    // The files also start an engine that reports every returned result.
    ASSERT_EQ(uptime_engine_init(dir.path().c_str()), 0);
    for (std::size_t i = 0; i < ids.size(); i++) {
        ue::EngineLock lock;
        const ue::Monitor &m = ue::s_monitors[ue::find_monitor(ids[i].c_str())];
        EXPECT_GE(m.hb_count, std::min<int64_t>(returned[i], 4096));
        EXPECT_EQ(set_aside(dir.file("data/" + ids[i]), "reasons.dat"), std::vector<std::string>{});
    }
    uptime_engine_cleanup();
    std::cout << "results returned before the kills: "
              << returned[0] + returned[1] + returned[2] + returned[3] << "\n";
}

}  // namespace
