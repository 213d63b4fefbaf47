// The latency rule and the choice of probe by type.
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

TEST(Latency, MonotonicClockNeverGoesBack) {
    const double a = monotonic_ms();
    const double b = monotonic_ms();
    EXPECT_GT(a, 0.0);
    EXPECT_GE(b, a);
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
