// The ping probe with the system's ping (on loopback, and to an address
// that does not answer inside a network namespace of the test's own), and
// with stand-ins for it first on the search path for each way it can end.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "checks/check_options.h"
#include "checks/probes.h"
#include "probe_result.h"
#include "support/fixtures.h"

namespace {

using namespace ue;
using ue_test::ProbeResult;
using ue_test::read_file;
using ue_test::TempDir;
using ue_test::write_file;

ProbeResult ping(const std::string &target) {
    return ue_test::probe(PING, target);
}

// Puts a directory in front of PATH, or makes it the whole PATH, for the
// life of the object.
class PathOverride {
public:
    PathOverride(const std::string &dir, bool alone) {
        const char *old = std::getenv("PATH");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("PATH", alone || !had_ ? dir.c_str() : (dir + ":" + old_).c_str(), 1);
    }
    ~PathOverride() {
        if (had_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    bool had_ = false;
    std::string old_;
};

void write_script(const std::string &path, const std::string &body) {
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
}

TEST(PingProbe, RealPingOfLoopbackIsUp) {
    ProbeResult p = ping("127.0.0.1");
    EXPECT_EQ(p.status, STATUS_UP);
    EXPECT_GT(p.latency_ms, 0.0);
    EXPECT_EQ(p.reason, REASON_OK);
}

TEST(PingProbe, ChildGetsTheArgumentsAndOnlyTheStandardStreams) {
    TempDir dir;
    // A descriptor the host left open across exec; the child must not see it.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    const std::string out = dir.file("seen");
    write_script(dir.file("ping"), "printf '%s\\n' \"$@\" > " + out + ".args\n" +
                                       "streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n" +
                                       "echo \"$streams\" > " + out + ".streams\n" + "[ -e /proc/$$/fd/" +
                                       std::to_string(leaked) + " ] && echo open > " + out +
                                       ".leak\nexit 0\n");
    ProbeResult p;
    {
        PathOverride path(dir.path(), false);
        p = ping("-n");  // a target that looks like an option stays the operand
    }
    close(leaked);
    EXPECT_EQ(p.status, STATUS_UP);
    EXPECT_EQ(read_file(out + ".args"), "-c\n1\n-W\n2\n--\n-n\n");
    EXPECT_EQ(read_file(out + ".streams"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_FALSE(ue_test::path_exists(out + ".leak"));
}

// The timeout option is ping's wait for the reply, in the fractions the
// system's ping takes; a real ping of loopback accepts it.
TEST(PingProbe, TimeoutOptionIsTheReplyWait) {
    const std::pair<const char *, const char *> waits[] = {
        {R"({"timeout": 0.25})", "0.25"}, {R"({"timeout": 3})", "3"}, {R"({"timeout": 0.0004})", "0.001"}};
    for (auto [json, wait] : waits) {
        OptionsRef options;
        std::string message;
        ASSERT_TRUE(parse_check_options(json, PING, false, options, message)) << message;
        EXPECT_EQ(ue_test::probe(PING, "127.0.0.1", *options->parsed).status, STATUS_UP) << json;
        TempDir dir;
        const std::string out = dir.file("args");
        write_script(dir.file("ping"), "printf '%s\\n' \"$@\" > " + out + "\nexit 0\n");
        PathOverride path(dir.path(), false);
        ue_test::probe(PING, "127.0.0.1", *options->parsed);
        EXPECT_EQ(read_file(out), std::string("-c\n1\n-W\n") + wait + "\n--\n127.0.0.1\n") << json;
    }
}

// How the probe's result must look for one way ping can end.
enum class Expect { up_measured, down_measured, by_lookup };

struct PingEnding {
    const char *name;
    const char *script;  // the stand-in's body; null: no ping on the search path at all
    Expect expect;
};

TEST(PingProbe, EachWayPingEndsDecidesTheResult) {
    const PingEnding endings[] = {
        {"replied", "exit 0\n", Expect::up_measured},
        {"no reply", "sleep 0.2\nexit 1\n", Expect::down_measured},
        {"could not ask", "exit 2\n", Expect::by_lookup},
        {"other status", "exit 3\n", Expect::by_lookup},
        {"killed", "kill -KILL $$\n", Expect::by_lookup},
        {"missing", nullptr, Expect::by_lookup},
    };
    const std::string resolving = "localhost";
    const std::string unknown = std::string(64, 'a') + ".invalid";  // refused locally, no query sent
    for (const PingEnding &e : endings) {
        SCOPED_TRACE(e.name);
        TempDir dir;
        if (e.script != nullptr) write_script(dir.file("ping"), e.script);
        PathOverride path(dir.path(), e.script == nullptr);
        const ProbeResult named = ping(resolving);
        const ProbeResult unnamed = ping(unknown);
        switch (e.expect) {
            case Expect::up_measured:
                EXPECT_EQ(named.status, STATUS_UP);
                EXPECT_EQ(unnamed.status, STATUS_UP);
                EXPECT_GT(unnamed.latency_ms, 0.0);
                EXPECT_EQ(unnamed.reason, REASON_OK);
                break;
            case Expect::down_measured:  // the child's run, not a lookup's
                EXPECT_EQ(named.status, STATUS_DOWN);
                EXPECT_GE(named.latency_ms, 150.0);
                EXPECT_EQ(unnamed.status, STATUS_DOWN);
                EXPECT_GE(unnamed.latency_ms, 150.0);
                EXPECT_EQ(unnamed.reason, REASON_PING_NO_REPLY);
                break;
            case Expect::by_lookup:
                EXPECT_EQ(named.status, STATUS_UP);
                EXPECT_GT(named.latency_ms, 0.0);
                EXPECT_EQ(named.reason, REASON_PROBE_FAILED);
                EXPECT_EQ(unnamed.status, STATUS_DOWN);
                EXPECT_EQ(unnamed.latency_ms, 0.0);
                EXPECT_EQ(unnamed.reason, REASON_NAME_NOT_FOUND);
                break;
        }
    }
}

// Runs `body` on a thread of its own inside a new network namespace, which
// goes away with the thread. False when namespaces cannot be made here.
bool in_new_network_namespace(const std::function<void()> &body) {
    bool made = false;
    std::thread t([&] {
        made = unshare(CLONE_NEWNET) == 0;
        if (made) body();
    });
    t.join();
    return made;
}

TEST(PingProbe, RealPingWithoutReplyIsDown) {
    ProbeResult p;
    const bool made = in_new_network_namespace([&] {
        // A link whose far end holds no address: the echo request is never
        // answered. Children started here share this namespace.
        if (std::system("ip link add uev0 type veth peer name uev1 && ip link set uev1 up && "
                        "ip addr add 10.255.0.1/24 dev uev0 && ip link set uev0 up") != 0)
            return;
        p = ping("10.255.0.2");
    });
    if (!made || p.status == -1) GTEST_SKIP() << "no network namespace with a veth link here";
    EXPECT_EQ(p.status, STATUS_DOWN);
    EXPECT_GE(p.latency_ms, 1500.0);  // ping's own 2-second wait for the reply
    EXPECT_EQ(p.reason, REASON_PING_NO_REPLY);
}

void ignore_signal(int) {}

TEST(PingProbe, SignalsDuringTheWaitStillReapTheChild) {
    TempDir dir;
    const std::string pid_file = dir.file("pid");
    write_script(dir.file("ping"), "echo $$ > " + pid_file + "\nsleep 0.5\nexit 0\n");
    PathOverride path(dir.path(), false);

    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the wait is interrupted
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
    const pthread_t prober = pthread_self();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread interrupter([&] {
        while (!done) {
            if (ue_test::path_exists(pid_file)) {
                pthread_kill(prober, SIGUSR1);
                sent++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const ProbeResult p = ping("127.0.0.1");
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_GT(sent.load(), 3);
    EXPECT_EQ(p.status, STATUS_UP);
    EXPECT_GE(p.latency_ms, 400.0);
    const std::string pid = read_file(pid_file);
    ASSERT_FALSE(pid.empty());
    // A child that was not waited for stays a zombie under this process.
    EXPECT_FALSE(ue_test::path_exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

}  // namespace
