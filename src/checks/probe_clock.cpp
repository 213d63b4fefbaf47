// The probes' time base and latency rule.
#include <time.h>

#include "checks/probes.h"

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

}  // namespace ue
