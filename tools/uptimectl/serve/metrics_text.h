// The metrics page in the Prometheus text exposition format 0.0.4.
#ifndef UPTIMECTL_SERVE_METRICS_TEXT_H
#define UPTIMECTL_SERVE_METRICS_TEXT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

// Results of the checks this process ran itself, per monitor, counted by the
// worker threads while the server reads them.
class CheckCounters {
public:
    struct Counts {
        uint64_t up = 0;
        uint64_t down = 0;
    };

    // One pair of counters per monitor of the list the loop checks.
    explicit CheckCounters(const std::vector<MonitorInfo> &monitors);

    // Counts one result of monitors[index]; other statuses are not counted.
    void count(std::size_t index, int32_t status) noexcept;
    // Every monitor's counts added up.
    Counts total() const noexcept;
    // Nothing for a monitor this process does not check.
    std::optional<Counts> of(const std::string &id) const;

private:
    struct PerMonitor {
        std::atomic<uint64_t> up{0};
        std::atomic<uint64_t> down{0};
    };
    std::unordered_map<std::string, std::size_t> index_of_;
    std::size_t size_ = 0;
    std::unique_ptr<PerMonitor[]> counts_;
};

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Per monitor: up (1 or 0, left out unless the status is up or down),
// last latency in seconds and last check time (left out before the first
// result), the 90-day uptime as a ratio and this process's checks by result;
// then the process-wide check counter by result and the build's version.
std::string metrics_text(const std::vector<MonitorInfo> &monitors, const CheckCounters &counters);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_METRICS_TEXT_H
