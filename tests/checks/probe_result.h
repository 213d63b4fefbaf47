// One probe run through run_probe, as the check cycle runs it, for the
// probe tests.
#ifndef UPTIME_TESTS_CHECKS_PROBE_RESULT_H
#define UPTIME_TESTS_CHECKS_PROBE_RESULT_H

#include <cstdint>
#include <string>

#include "checks/probes.h"
#include "history/history.h"

namespace ue_test {

struct ProbeResult {
    int32_t status = -1;
    double latency_ms = -1.0;
    int32_t reason = -1;
    std::string reason_text;  // as a check returns it
};

inline ProbeResult probe(int32_t type, const std::string &target,
                         const ue::CheckOptions &options = ue::default_check_options()) {
    ProbeResult p;
    ue::Reason reason;
    ue::run_probe(type, target.c_str(), options, p.status, p.latency_ms, reason);
    p.reason = reason.code;
    char text[ue::REASON_TEXT_SIZE];
    ue::reason_text(reason, text);
    p.reason_text = text;
    return p;
}

}  // namespace ue_test

#endif  // UPTIME_TESTS_CHECKS_PROBE_RESULT_H
