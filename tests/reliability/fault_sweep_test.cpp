// Injected file-system faults: every file operation of an add, a delete, a
// save, a webhook change, a check (one that rewrites the heartbeat file whole
// and one that updates it in place) and a stop is made to fail in turn (with
// ENOSPC, then EIO) by the preload library of faultinject.c. After each fault
// every file is either as it was before the call or as the call meant to
// write it (a failed update in place is rewritten whole at once), no
// temporary file is left, the engine goes on working, and the next save
// brings the disk up to date; no descriptor stays open but the one kept on
// each of the monitors' files as they are now. Runs only under that
// preload (the CTest entry sets it); without it the test skips.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fault_control.h"
#include "loopback_peers.h"
#include "uptime_engine.h"

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;  // path below the storage directory -> bytes

using ue_test::FaultControl;
using ue_test::find_fault_control;

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every regular file under dir; anything that is neither one of the engine's
// files nor one of its directories is reported through `strays`.
Files read_tree(const fs::path &dir, std::vector<std::string> *strays = nullptr) {
    static const std::regex engine_path(
        R"(config\.json|monitors\.json|data|data/[0-9a-f-]{36}|data/[0-9a-f-]{36}/(heartbeats|reasons)\.dat)");
    Files files;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(entry.path(), dir).string();
        if (strays != nullptr && !std::regex_match(rel, engine_path)) strays->push_back(rel);
        if (entry.is_regular_file()) files[rel] = slurp(entry.path());
    }
    return files;
}

long open_fds() {
    return ue_test::count_open_fds();
}

void copy_tree(const fs::path &from, const fs::path &to) {
    fs::remove_all(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

std::vector<std::string> monitor_ids() {
    static const std::regex id(R"re("id":"([0-9a-f-]{36})")re");
    const std::string list = uptime_monitors_list_json();
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(list.begin(), list.end(), id); it != std::sregex_iterator(); ++it)
        ids.push_back((*it)[1]);
    return ids;
}

// What the engine reports: the list and every monitor's whole history.
std::string views() {
    std::string all = uptime_monitors_list_json();
    for (const auto &id : monitor_ids())
        all += std::string("\n") + uptime_get_heartbeats_detail_json(id.c_str(), 0);
    return all;
}

// Each file is as before the call (or absent, when it did not exist then)
// or as the call writes it; no file is lost.
void expect_each_file_old_or_new(const Files &now, const Files &before, const Files &after,
                                 const std::string &what) {
    for (const auto &[path, bytes] : before)
        EXPECT_TRUE(now.count(path)) << what << ": " << path << " disappeared";
    for (const auto &[path, bytes] : now) {
        const auto old_it = before.find(path);
        const auto new_it = after.find(path);
        const bool is_old = old_it != before.end() && old_it->second == bytes;
        const bool is_new = new_it != after.end() && new_it->second == bytes;
        EXPECT_TRUE(is_old || is_new) << what << ": " << path << " is neither its old nor its new content ("
                                      << bytes.size() << " bytes)";
    }
}

struct Action {
    const char *name;
    std::function<void(const std::vector<std::string> &ids)> prepare;  // before the fault is armed
    std::function<void(const std::vector<std::string> &ids)> act;
    bool stops = false;
    bool no_mkdir = false;  // the action must not try to create a directory
};

class FaultSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char *shm = "/dev/shm";
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl =
            (fs::is_directory(shm) ? std::string(shm) : std::string(tmp && *tmp ? tmp : "/tmp")) +
            "/uptime-faults-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        make_baseline(base_ / "baseline");
    }
    static void TearDownTestSuite() { fs::remove_all(base_); }

    // Two monitors with histories and a webhook URL, saved and stopped.
    static void make_baseline(const fs::path &dir) {
        ASSERT_EQ(uptime_engine_init(dir.c_str()), 0);
        char alpha[UPTIME_ID_BUFFER_SIZE], beta[UPTIME_ID_BUFFER_SIZE];
        ASSERT_EQ(uptime_monitor_add("alpha", 99, "a", 30, alpha), 0);
        ASSERT_EQ(uptime_monitor_add("beta", TCP_PORT, "127.0.0.1:1", 0, beta), 0);
        ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:1/hook"), 0);
        ASSERT_EQ(uptime_heartbeat_record(alpha, STATUS_UP, 1700000000, 1.5), 0);
        ASSERT_EQ(uptime_heartbeat_record(alpha, STATUS_DOWN, 1700000060, 2.0), 0);
        ASSERT_EQ(uptime_heartbeat_record(beta, STATUS_UP, 1700000030, 0.25), 0);
        uptime_engine_cleanup();
    }

    void SetUp() override {
        faults_ = find_fault_control();
        if (!faults_.loaded()) GTEST_SKIP() << "faultinject preload not loaded";
    }

    // Starts the engine on a fresh copy of the baseline and runs prepare.
    std::vector<std::string> start_from_baseline(const Action &action) {
        copy_tree(base_ / "baseline", run_dir());
        EXPECT_EQ(uptime_engine_init(run_dir().c_str()), 0);
        std::vector<std::string> ids = monitor_ids();
        EXPECT_EQ(ids.size(), 2u);
        // Watched, failing nothing, so that the operations of the action on
        // descriptors that prepare opened and the engine kept count too.
        faults_.arm(run_dir().c_str(), "any", 0, 0);
        if (action.prepare) action.prepare(ids);
        faults_.arm(nullptr, nullptr, 0, 0);
        return ids;
    }

    fs::path run_dir() const { return base_ / "run"; }

    // Sweeps every counted operation of the action with each errno.
    void sweep(const Action &action) {
        // A clean run counts the operations and, for a stop, yields what it writes.
        auto ids = start_from_baseline(action);
        faults_.arm(run_dir().c_str(), "any", 0, 0);
        action.act(ids);
        const long operations = faults_.count();
        faults_.arm(nullptr, nullptr, 0, 0);
        const Files stop_writes = action.stops ? read_tree(run_dir()) : Files{};
        if (!action.stops) uptime_engine_cleanup();
        ASSERT_GT(operations, 0) << action.name << " touched no file";
        if (action.no_mkdir) {
            start_from_baseline(action);
            faults_.arm(run_dir().c_str(), "mkdir", 0, 0);
            action.act(ids);
            EXPECT_EQ(faults_.count(), 0) << action.name << " tried to create directories";
            faults_.arm(nullptr, nullptr, 0, 0);
            uptime_engine_cleanup();
        }

        for (int err : {ENOSPC, EIO}) {
            for (long nth = 1; nth <= operations; nth++) {
                const std::string what = std::string(action.name) + " with fault " + std::to_string(nth) +
                                         "/" + std::to_string(operations) + (err == EIO ? " EIO" : " ENOSPC");
                inject_one(action, nth, err, what, stop_writes);
                if (HasFailure()) return;
                injected_++;
            }
        }
        std::cout << action.name << ": " << operations
                  << " file operations, each failed with ENOSPC and EIO\n";
    }

    void inject_one(const Action &action, long nth, int err, const std::string &what,
                    const Files &stop_writes) {
        auto ids = start_from_baseline(action);
        const Files before = read_tree(run_dir());
        const long fds_before = open_fds();
        faults_.arm(run_dir().c_str(), "any", nth, err);
        action.act(ids);
        const std::string fault = faults_.fired();
        faults_.arm(nullptr, nullptr, 0, 0);
        ASSERT_FALSE(fault.empty()) << what << ": nothing was injected";
        EXPECT_EQ(open_fds(), fds_before) << what << " (" << fault << ") left a descriptor open";

        std::vector<std::string> strays;
        const Files after_fault = read_tree(run_dir(), &strays);
        EXPECT_TRUE(strays.empty()) << what << " (" << fault << ") left " << ::testing::PrintToString(strays);

        if (action.stops) {
            expect_each_file_old_or_new(after_fault, before, stop_writes, what + " (" + fault + ")");
            expect_faulted_file_unchanged(fault, after_fault, before, stop_writes, what);
            // What is on disk starts again.
            ASSERT_EQ(uptime_engine_init(run_dir().c_str()), 0);
            EXPECT_EQ(monitor_ids().size(), 2u) << what;
            uptime_engine_cleanup();
            return;
        }

        // The engine goes on: it still reports the call's effect, and the next
        // save writes all of it.
        const std::string in_memory = views();
        ASSERT_EQ(uptime_save_state(), 0);
        const Files saved = read_tree(run_dir());
        expect_each_file_old_or_new(after_fault, before, saved, what + " (" + fault + ")");
        expect_faulted_file_unchanged(fault, after_fault, before, saved, what);
        copy_tree(run_dir(), base_ / "saved");
        uptime_engine_cleanup();

        // The save brought the disk up to date: a start on it reports the same.
        ASSERT_EQ(uptime_engine_init((base_ / "saved").c_str()), 0);
        EXPECT_EQ(views(), in_memory) << what << " (" << fault << "): the save after the fault lost data";
        uptime_engine_cleanup();

        // What the fault left on disk also loads.
        for (const auto &[path, bytes] : after_fault) {
            fs::create_directories((base_ / "faulted" / path).parent_path());
            std::ofstream(base_ / "faulted" / path, std::ios::binary) << bytes;
        }
        ASSERT_EQ(uptime_engine_init((base_ / "faulted").c_str()), 0);
        EXPECT_GE(monitor_ids().size(), 1u) << what;
        uptime_engine_cleanup();
        fs::remove_all(base_ / "faulted");
    }

    // The file whose write failed keeps its old content (or stays absent).
    static void expect_faulted_file_unchanged(const std::string &fault, const Files &now, const Files &before,
                                              const Files &after, const std::string &what) {
        const std::string op = fault.substr(0, fault.find(' '));
        if (op == "mkdir") return;  // a directory that exists already is no loss
        std::string path = fault.substr(fault.find(' ') + 1);
        const auto temp = path.find(".tmp.");
        if (temp != std::string::npos) path.resize(temp);
        const std::string rel = fs::relative(path, base_ / "run").string();
        const auto old_it = before.find(rel);
        const auto new_it = after.find(rel);
        if (old_it != before.end() && new_it != after.end() && old_it->second == new_it->second) return;
        const auto now_it = now.find(rel);
        // The heartbeat and reasons files themselves are written only by an
        // update in place, and a failed one is followed by a whole rewrite in
        // the same call.
        if (temp == std::string::npos && op != "rename" &&
            (rel.ends_with("/heartbeats.dat") || rel.ends_with("/reasons.dat"))) {
            EXPECT_TRUE(now_it != now.end() && new_it != after.end() && now_it->second == new_it->second)
                << what << ": " << rel << " was not rewritten whole after " << fault << " failed";
            return;
        }
        if (old_it == before.end())
            EXPECT_EQ(now_it, now.end())
                << what << ": " << rel << " was written although " << fault << " failed";
        else
            EXPECT_TRUE(now_it != now.end() && now_it->second == old_it->second)
                << what << ": " << rel << " changed although " << fault << " failed";
    }

    static inline fs::path base_;
    static inline long injected_ = 0;
    FaultControl faults_;
};

TEST_F(FaultSweep, EveryFileOperationOfEveryWritingCallMayFail) {
    const std::vector<Action> actions = {
        {"add", nullptr, [](auto &) { ASSERT_EQ(uptime_monitor_add("gamma", 99, "g", 30, nullptr), 0); }},
        {"delete", nullptr, [](auto &ids) { ASSERT_EQ(uptime_monitor_delete(ids[1].c_str()), 0); }},
        {"update", nullptr,
         [](auto &ids) { ASSERT_EQ(uptime_monitor_update(ids[0].c_str(), "alpha2", 98, "b", 31), 0); }, false,
         true},
        {"save",
         [](auto &ids) {
             ASSERT_EQ(uptime_heartbeat_record(ids[0].c_str(), STATUS_UP, 1700000120, 3.0), 0);
             ASSERT_EQ(uptime_heartbeat_record(ids[1].c_str(), STATUS_DOWN, 1700000150, 4.0), 0);
         },
         [](auto &) { ASSERT_EQ(uptime_save_state(), 0); }},
        {"webhook", nullptr,
         [](auto &) { ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:1/changed"), 0); }},
        // Type 99 runs no probe: a down result after a down one, so no event either.
        {"check", nullptr,
         [](auto &ids) { ASSERT_EQ(uptime_check_now(ids[0].c_str(), nullptr, nullptr), 0); }},
        // The first check after a start rewrote the file whole; the next one
        // updates it in place, opening it, and the one after that through
        // the descriptor it kept.
        {"check in place",
         [](auto &ids) { ASSERT_EQ(uptime_check_now(ids[0].c_str(), nullptr, nullptr), 0); },
         [](auto &ids) { ASSERT_EQ(uptime_check_now(ids[0].c_str(), nullptr, nullptr), 0); }, false, true},
        {"check in place through kept descriptors",
         [](auto &ids) {
             ASSERT_EQ(uptime_check_now(ids[0].c_str(), nullptr, nullptr), 0);
             ASSERT_EQ(uptime_check_now(ids[0].c_str(), nullptr, nullptr), 0);
         },
         [](auto &ids) { ASSERT_EQ(uptime_check_now(ids[0].c_str(), nullptr, nullptr), 0); }, false, true},
        {"stop",
         [](auto &ids) { ASSERT_EQ(uptime_heartbeat_record(ids[0].c_str(), STATUS_UP, 1700000180, 5.0), 0); },
         [](auto &) { uptime_engine_cleanup(); }, true},
    };
    for (const auto &action : actions) {
        sweep(action);
        if (HasFailure()) break;
    }
    std::cout << "faults injected and survived: " << injected_ << "\n";
}

}  // namespace
