// Writing the metric families: HELP and TYPE once per family, then one sample
// per monitor with its identifying labels.
#include "serve/metrics_text.h"

#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <optional>

#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Go's float syntax, which the format uses: shortest round-trip decimal,
// and NaN, +Inf, -Inf spelt its way.
std::string sample_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

std::string monitor_labels(const MonitorInfo &m) {
    return fmt::format(R"(id="{}",name="{}",type="{}",target="{}")", escape_label_value(m.id),
                       escape_label_value(m.name), escape_label_value(m.type_name),
                       escape_label_value(m.target));
}

void add_family_head(std::string &out, std::string_view name, std::string_view help, std::string_view type) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// One gauge family over every monitor; value() returns nothing for a monitor
// that has no sample.
void add_gauge(std::string &out, const std::vector<MonitorInfo> &monitors, std::string_view name,
               std::string_view help,
               const std::function<std::optional<double>(const MonitorInfo &)> &value) {
    add_family_head(out, name, help, "gauge");
    for (const MonitorInfo &m : monitors)
        if (const std::optional<double> v = value(m))
            fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, monitor_labels(m),
                           sample_value(*v));
}

}  // namespace

CheckCounters::CheckCounters(const std::vector<MonitorInfo> &monitors)
    : size_(monitors.size()), counts_(std::make_unique<PerMonitor[]>(monitors.size())) {
    for (std::size_t i = 0; i < monitors.size(); ++i) index_of_.emplace(monitors[i].id, i);
}

void CheckCounters::count(std::size_t index, int32_t status) noexcept {
    if (index >= size_) return;
    if (status == STATUS_UP) counts_[index].up.fetch_add(1, std::memory_order_relaxed);
    if (status == STATUS_DOWN) counts_[index].down.fetch_add(1, std::memory_order_relaxed);
}

CheckCounters::Counts CheckCounters::total() const noexcept {
    Counts sum;
    for (std::size_t i = 0; i < size_; ++i) {
        sum.up += counts_[i].up.load(std::memory_order_relaxed);
        sum.down += counts_[i].down.load(std::memory_order_relaxed);
    }
    return sum;
}

std::optional<CheckCounters::Counts> CheckCounters::of(const std::string &id) const {
    const auto it = index_of_.find(id);
    if (it == index_of_.end()) return std::nullopt;
    const PerMonitor &c = counts_[it->second];
    return Counts{c.up.load(std::memory_order_relaxed), c.down.load(std::memory_order_relaxed)};
}

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string metrics_text(const std::vector<MonitorInfo> &monitors, const CheckCounters &counters) {
    std::string out;
    add_gauge(out, monitors, "uptime_monitor_up",
              "Whether the last check of the monitor was up (1) or down (0).",
              [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.status == STATUS_UP) return 1.0;
                  if (m.status == STATUS_DOWN) return 0.0;
                  return std::nullopt;
              });
    add_gauge(out, monitors, "uptime_monitor_latency_seconds", "Latency of the last check of the monitor.",
              [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.last_check == 0) return std::nullopt;
                  return m.latency_ms / 1000.0;
              });
    add_gauge(out, monitors, "uptime_monitor_last_check_timestamp_seconds",
              "Unix time of the last result of the monitor.",
              [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.last_check == 0) return std::nullopt;
                  return static_cast<double>(m.last_check);
              });
    add_gauge(out, monitors, "uptime_monitor_uptime_90d_ratio",
              "Share of up results of the monitor over the last 90 days, 0 to 1.",
              [](const MonitorInfo &m) -> std::optional<double> { return m.uptime_90d / 100.0; });
    // Every monitor this process checks has both samples from the start, so
    // the first down after a scrape shows as an increase.
    add_family_head(out, "uptime_monitor_checks_total",
                    "Checks of the monitor run by this process, by result.", "counter");
    for (const MonitorInfo &m : monitors)
        if (const std::optional<CheckCounters::Counts> c = counters.of(m.id))
            fmt::format_to(std::back_inserter(out),
                           "uptime_monitor_checks_total{{{0},result=\"up\"}} {1}\n"
                           "uptime_monitor_checks_total{{{0},result=\"down\"}} {2}\n",
                           monitor_labels(m), c->up, c->down);
    const CheckCounters::Counts total = counters.total();
    add_family_head(out, "uptime_checks_total", "Checks run by this process, by result.", "counter");
    fmt::format_to(std::back_inserter(out), "uptime_checks_total{{result=\"up\"}} {}\n", total.up);
    fmt::format_to(std::back_inserter(out), "uptime_checks_total{{result=\"down\"}} {}\n", total.down);
    add_family_head(out, "uptime_build_info", "The version of uptimectl serving these metrics; always 1.",
                    "gauge");
    fmt::format_to(std::back_inserter(out), "uptime_build_info{{version=\"{}\"}} 1\n",
                   escape_label_value(UPTIMECTL_VERSION));
    return out;
}

}  // namespace uptimectl
