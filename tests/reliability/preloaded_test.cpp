// What the engine does with the system, watched through the fault-injection
// preload (faultinject.c): the JSON files are synced before they replace
// their targets, a child that the host starts while the state loads or while
// a TCP check waits inherits none of the engine's descriptors, and random
// bytes that repeat an id give a fresh one. Runs under that preload (the CTest
// entry sets it); without it the tests that need it skip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_control.h"
#include "loopback_peers.h"
#include "uptime_engine.h"

extern char **environ;

namespace ue_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory, removed with its contents afterwards.
class ScratchDir {
public:
    ScratchDir() {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/uptime-watch-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class Preloaded : public ::testing::Test {
protected:
    void SetUp() override {
        faults_ = find_fault_control();
        if (!faults_.loaded()) GTEST_SKIP() << "faultinject preload not loaded";
    }
    void TearDown() override { uptime_engine_cleanup(); }
    FaultControl faults_;
    ScratchDir dir_;
};

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every rename of a temporary file onto config.json or monitors.json comes
// after an fsync of that temporary file that follows its last write, so a
// power cut after the rename finds the new bytes, never an empty file.
TEST_F(Preloaded, JsonFilesAreSyncedBeforeTheyReplaceTheirTargets) {
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
    faults_.arm(dir_.path().c_str(), "any", 0, 0);
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/hook"), 0);
    ASSERT_EQ(uptime_monitor_add("m", 99, "x", 30, nullptr), 0);
    ASSERT_EQ(uptime_save_state(), 0);
    uptime_engine_cleanup();
    const std::string log = faults_.log();
    faults_.arm(nullptr, nullptr, 0, 0);

    const std::vector<Operation> ops = parse_log(log);
    int replaced[2] = {0, 0};
    std::vector<std::string> unsynced;
    for (std::size_t i = 0; i < ops.size(); i++) {
        if (ops[i].op != "rename") continue;
        const int file = ends_with(ops[i].other, "/config.json")     ? 0
                         : ends_with(ops[i].other, "/monitors.json") ? 1
                                                                     : -1;
        if (file < 0) continue;
        replaced[file]++;
        bool synced = false;
        for (std::size_t k = 0; k < i; k++) {
            if (ops[k].path != ops[i].path) continue;
            if (ops[k].op == "write") synced = false;
            if (ops[k].op == "fsync") synced = true;
        }
        if (!synced) unsynced.push_back(ops[i].path);
    }
    EXPECT_TRUE(unsynced.empty()) << "renamed unsynced: " << ::testing::PrintToString(unsynced) << "\n"
                                  << log;
    EXPECT_EQ(replaced[0], 3) << log;  // the webhook change, the save and the stop
    EXPECT_EQ(replaced[1], 3) << log;  // the add, the save and the stop
}

// The descriptors of a child started now, as it sees them after exec: one
// "N -> what" line each, from ls.
std::string child_descriptors(const fs::path &listing) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>("ls"), const_cast<char *>("-l"), const_cast<char *>("/proc/self/fd"),
                    nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return "cannot start ls";
    int status = 0;
    waitpid(pid, &status, 0);
    return slurp(listing);
}

// Where each of this process's descriptors points ("socket:[N]" for a socket).
std::set<std::string> own_descriptors() {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const fs::path to = fs::read_symlink(entry.path(), link_ec);
        if (!link_ec) found.insert(to.string());
    }
    return found;
}

// Each file the start reads is held open by the preload while the host
// starts a child: the file is open in the host, and not in the child.
TEST_F(Preloaded, ChildStartedWhileTheStateLoadsInheritsNoFile) {
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
    char id[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add("m", 99, "x", 30, id), 0);
    ASSERT_EQ(uptime_set_webhook_url("http://127.0.0.1:9/hook"), 0);
    uptime_engine_cleanup();

    ScratchDir out;
    for (const fs::path &file : {dir_.path() / "config.json", dir_.path() / "monitors.json",
                                 dir_.path() / "data" / id / "heartbeats.dat"}) {
        SCOPED_TRACE(file.string());
        faults_.hold(file.c_str());
        std::thread start([&] { uptime_engine_init(dir_.path().c_str()); });
        const bool held = faults_.wait_held(10) == 1;
        const bool open_here = held && own_descriptors().count(file.string()) == 1;
        const std::string child = held ? child_descriptors(out.path() / "fds") : "";
        faults_.release();
        start.join();
        uptime_engine_cleanup();
        ASSERT_TRUE(held) << "the start never opened the file";
        EXPECT_TRUE(open_here);
        EXPECT_NE(child.find("/proc/"), std::string::npos) << child;  // ls listed its own
        EXPECT_EQ(child.find(file.string()), std::string::npos) << child;
    }
}

// A TCP check waiting on a full accept queue (up to its 3 s limit) holds a
// socket of its own; a child started meanwhile does not have it.
TEST_F(Preloaded, ChildStartedDuringATcpCheckInheritsNoSocket) {
    LoopbackPeer peer(PeerBehaviour::full_backlog);
    ASSERT_EQ(uptime_engine_init(dir_.path().c_str()), 0);
    char id[UPTIME_ID_BUFFER_SIZE];
    ASSERT_EQ(uptime_monitor_add("pending", TCP_PORT, peer.host_port().c_str(), 30, id), 0);
    const std::set<std::string> before = own_descriptors();

    std::thread check([&] { EXPECT_EQ(uptime_check_now(id, nullptr, nullptr), 0); });
    std::vector<std::string> engine_sockets;
    for (int i = 0; i < 200 && engine_sockets.empty(); i++) {
        for (const std::string &to : own_descriptors())
            if (to.rfind("socket:", 0) == 0 && before.count(to) == 0) engine_sockets.push_back(to);
        if (engine_sockets.empty()) std::this_thread::sleep_for(5ms);
    }
    ScratchDir out;
    const std::string child = engine_sockets.empty() ? "" : child_descriptors(out.path() / "fds");
    check.join();
    ASSERT_FALSE(engine_sockets.empty()) << "the check's socket never showed";
    EXPECT_NE(child.find("/proc/"), std::string::npos) << child;
    for (const std::string &socket : engine_sockets)
        EXPECT_EQ(child.find(socket), std::string::npos) << child;
}

// The text form of 16 random bytes as the engine makes an id of them.
std::string id_from(unsigned char byte) {
    unsigned char bytes[16];
    std::fill(std::begin(bytes), std::end(bytes), byte);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    char hex[3];
    for (int i = 0; i < 16; i++) {
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        text += hex;
        if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
    }
    return text;
}

// The random device repeats itself: the second add draws the first one's id
// again, and takes the next draw instead.
TEST_F(Preloaded, RepeatedRandomBytesGiveAFreshId) {
    const fs::path source = dir_.path() / "random";
    std::ofstream(source, std::ios::binary)
        << std::string(16, '\x11') << std::string(16, '\x11') << std::string(16, '\x22');
    const fs::path storage = dir_.path() / "storage";
    ASSERT_EQ(uptime_engine_init(storage.c_str()), 0);
    faults_.random_source(source.c_str());
    char first[UPTIME_ID_BUFFER_SIZE], second[UPTIME_ID_BUFFER_SIZE];
    const int first_rc = uptime_monitor_add("first", 99, "x", 30, first);
    const int second_rc = uptime_monitor_add("second", 99, "x", 30, second);
    faults_.random_source(nullptr);
    ASSERT_EQ(first_rc, 0);
    ASSERT_EQ(second_rc, 0);
    EXPECT_EQ(std::string(first), id_from(0x11));
    EXPECT_EQ(std::string(second), id_from(0x22));
}

}  // namespace
}  // namespace ue_test
