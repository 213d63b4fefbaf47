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
    add_gauge(out, monitors, "uptime_monitor_latency_milliseconds",
              "Latency of the last check of the monitor.", [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.last_check == 0) return std::nullopt;
                  return m.latency_ms;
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
    add_family_head(out, "uptime_checks_total", "Checks run by this process, by result.", "counter");
    fmt::format_to(std::back_inserter(out), "uptime_checks_total{{result=\"up\"}} {}\n", counters.up.load());
    fmt::format_to(std::back_inserter(out), "uptime_checks_total{{result=\"down\"}} {}\n",
                   counters.down.load());
    return out;
}

}  // namespace uptimectl
