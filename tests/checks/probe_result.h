// One probe run through run_probe, as the check cycle runs it, for the
// probe tests.
#ifndef UPTIME_TESTS_CHECKS_PROBE_RESULT_H
#define UPTIME_TESTS_CHECKS_PROBE_RESULT_H

#include <cstdint>
#include <string>

#include "checks/probes.h"

namespace ue_test {

struct ProbeResult {
    int32_t status = -1;
    double latency_ms = -1.0;
};

inline ProbeResult probe(int32_t type, const std::string &target) {
    ProbeResult p;
    ue::run_probe(type, target.c_str(), p.status, p.latency_ms);
    return p;
}

}  // namespace ue_test

#endif  // UPTIME_TESTS_CHECKS_PROBE_RESULT_H
