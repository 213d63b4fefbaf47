// The metrics page in the Prometheus text exposition format 0.0.4.
#ifndef UPTIMECTL_SERVE_METRICS_TEXT_H
#define UPTIMECTL_SERVE_METRICS_TEXT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

// Results of the checks this process ran itself, counted by the worker
// threads while the server reads them.
struct CheckCounters {
    std::atomic<uint64_t> up{0};
    std::atomic<uint64_t> down{0};
};

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Per monitor: up (1 or 0, left out unless the status is up or down),
// last latency and last check time (left out before the first result) and
// the 90-day uptime as a ratio; then the check counter by result.
std::string metrics_text(const std::vector<MonitorInfo> &monitors, const CheckCounters &counters);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_METRICS_TEXT_H
