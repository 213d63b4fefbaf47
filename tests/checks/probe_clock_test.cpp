// The latency rule and the choice of probe by type.
#include <time.h>

#include <gtest/gtest.h>

#include "checks/probes.h"
#include "support/http_servers.h"

namespace {

using namespace ue;

TEST(Latency, EqualReadingsGiveOneTenthAndSmallDifferencesStay) {
    EXPECT_EQ(elapsed_ms(1000.0, 1000.0), 0.1);
    EXPECT_EQ(elapsed_ms(1000.0, 999.0), 0.1);
    EXPECT_NEAR(elapsed_ms(1000.0, 1000.04), 0.04, 1e-9);
    EXPECT_DOUBLE_EQ(elapsed_ms(10.0, 35.5), 25.5);
}

double clock_ms(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Latencies come from the monotonic clock: each reading lies between two
// readings of CLOCK_MONOTONIC taken around it. The wall clock (milliseconds
// since 1970, and free to jump) lies far outside.
TEST(Latency, ReadingsComeFromTheMonotonicClock) {
    const double before = clock_ms(CLOCK_MONOTONIC);
    const double reading = monotonic_ms();
    const double after = clock_ms(CLOCK_MONOTONIC);
    EXPECT_GE(reading, before - 0.001);
    EXPECT_LE(reading, after + 0.001);
}

TEST(RunProbe, UnknownTypeIsDownWithoutAnyActivity) {
    ue_test::TcpListener listener;
    for (int32_t type : {4, 99, -1}) {
        int32_t status = STATUS_UP;
        double latency = 5.0;
        run_probe(type, listener.target().c_str(), status, latency);
        EXPECT_EQ(status, STATUS_DOWN) << type;
        EXPECT_EQ(latency, 0.0) << type;
    }
    EXPECT_FALSE(listener.has_pending_connection());
}

TEST(RunProbe, DispatchesEachKnownType) {
    ue_test::TcpListener listener;
    ue_test::HttpServer server([](httplib::Server &s) { s.Get("/", [](auto &, auto &) {}); });
    const std::pair<int32_t, std::string> cases[] = {
        {HTTP, server.url("/")}, {TCP_PORT, listener.target()}, {DNS, "localhost"}, {PING, "127.0.0.1"}};
    for (const auto &[type, target] : cases) {
        int32_t status = STATUS_DOWN;
        double latency = 0.0;
        run_probe(type, target.c_str(), status, latency);
        EXPECT_EQ(status, STATUS_UP) << type;
        EXPECT_GT(latency, 0.0) << type;
    }
}

}  // namespace
