// The metrics page in the Prometheus text exposition format 0.0.4.
#ifndef UPTIMECTL_SERVE_METRICS_TEXT_H
#define UPTIMECTL_SERVE_METRICS_TEXT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "session/view_parser.h"

namespace uptimectl {

// The reasons a check's result is counted by, a fixed set so that every
// series exists from the start: each name a check can give; a code this
// build has no name for counts as "other".
const std::vector<std::string_view> &counted_reasons();

// Results of the checks this process ran itself, per monitor and reason,
// counted by the worker threads while the server reads them. Monitors added
// while serve runs get their counters with their first result.
class CheckCounters {
public:
    struct Counts {
        uint64_t up = 0;
        uint64_t down = 0;
    };
    using ReasonCounts = std::vector<Counts>;  // indexed as counted_reasons()

    // The counters of each monitor of the list the loop checks.
    explicit CheckCounters(const std::vector<MonitorInfo> &monitors);

    // Counts one result of the monitor with its reason's name; other
    // statuses are not counted.
    void count(const std::string &id, int32_t status, std::string_view reason = "other");
    // Every result counted, deleted monitors' included, so the sum never
    // goes down.
    Counts total() const noexcept;
    // Nothing for a monitor this process does not check.
    std::optional<ReasonCounts> of(const std::string &id) const;

private:
    struct Pair {
        std::atomic<uint64_t> up{0};
        std::atomic<uint64_t> down{0};
    };
    struct PerMonitor {
        std::vector<Pair> by_reason = std::vector<Pair>(counted_reasons().size());
    };
    mutable std::shared_mutex mutex_;  // guards the map; the counts are atomics
    std::unordered_map<std::string, std::unique_ptr<PerMonitor>> counts_;
    Pair total_;
};

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Per monitor: up (1 or 0, left out unless the status is up or down),
// last latency in seconds, last check time and how late its next check is
// at `now` (left out before the first result), the 90-day uptime as a
// ratio, the HTTP code of a latest result that failed on one (its
// reason_text, "HTTP 503"; see read_reasons), the expiry of the
// certificate its checks saw (see read_certificates) and this process's checks by
// result and reason; then the process-wide check counter by result and the
// build's version.
std::string metrics_text(const std::vector<MonitorInfo> &monitors, const CheckCounters &counters,
                         int64_t now);

// A label value with backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// Labels given with serve --label, in the order given: name and raw value.
using ExtraLabels = std::vector<std::pair<std::string, std::string>>;

// Parses one --label argument, "key=value", and adds it to labels. Returns
// an empty string when it was added, else why not (a message that repeats
// nothing of the argument but a valid key): no '=', a key that is not a
// label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__"), a key the
// metrics set themselves or one already given, a value that is not UTF-8.
std::string add_extra_label(ExtraLabels &labels, std::string_view argument);

// The exposition text with labels added to every sample line, whatever its
// family; HELP, TYPE and other comment lines are left as they are.
std::string with_extra_labels(std::string_view text, const ExtraLabels &labels);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_METRICS_TEXT_H
