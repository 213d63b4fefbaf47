// The probes' time base and latency rule, and the choice of probe by type.
#include <time.h>

#include "checks/probes.h"
#include "uptime_engine.h"

namespace ue {

double monotonic_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1000000.0;
}

double elapsed_ms(double start, double end) noexcept {
    // Equal readings still took some time; a zero would read as "not measured".
    return end > start ? end - start : 0.1;
}

void run_probe(int32_t type, const char *target, int32_t &status, double &latency_ms) noexcept {
    status = STATUS_DOWN;
    latency_ms = 0.0;
    switch (type) {
        case HTTP:
            check_http(target, status, latency_ms);
            break;
        case TCP_PORT:
            check_tcp(target, status, latency_ms);
            break;
        case DNS:
            check_dns(target, status, latency_ms);
            break;
        case PING:
            check_ping(target, status, latency_ms);
            break;
        default:
            break;  // unknown kinds are always down, with nothing run
    }
}

}  // namespace ue
