// The ping probe with the system's ping, and with stand-ins for it first on
// the search path to reach the fallback to name resolution.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(PingProbe, FailedPingFallsBackToNameResolution) {
    TempDir dir;
    write_script(dir.file("ping"), "exit 1\n");
    PathOverride path(dir.path(), false);
    ProbeResult resolves = ping("localhost");
    EXPECT_EQ(resolves.status, STATUS_UP);
    EXPECT_GT(resolves.latency_ms, 0.0);
    ProbeResult unknown = ping(std::string(64, 'a') + ".invalid");  // refused locally, no query sent
    EXPECT_EQ(unknown.status, STATUS_DOWN);
    EXPECT_EQ(unknown.latency_ms, 0.0);
}

TEST(PingProbe, PingKilledBySignalFallsBackToo) {
    TempDir dir;
    write_script(dir.file("ping"), "kill -KILL $$\n");
    PathOverride path(dir.path(), false);
    EXPECT_EQ(ping("localhost").status, STATUS_UP);
    EXPECT_EQ(ping(std::string(64, 'b') + ".invalid").status, STATUS_DOWN);
}

TEST(PingProbe, MissingPingLeavesTheDecisionToNameResolution) {
    TempDir empty;
    PathOverride path(empty.path(), true);
    EXPECT_EQ(ping("localhost").status, STATUS_UP);
    ProbeResult unknown = ping(std::string(64, 'c') + ".invalid");
    EXPECT_EQ(unknown.status, STATUS_DOWN);
    EXPECT_EQ(unknown.latency_ms, 0.0);
}

}  // namespace
