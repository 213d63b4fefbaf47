#include "cli/loop_setup.h"

#include <ctime>
#include <utility>

namespace uptimectl {

LoopSetup::LoopSetup(const GlobalOptions &global, const LoopOptions &options, bool hangup_stops)
    : stop(hangup_stops), session(global), options_(options) {
    // A shard's worker leaves the alerts to the daemon above it.
    if (options_.narrow) return;
    // The alerting part of --config as it is at the start; a reload gives
    // the alerts the file's new one.
    if (options_.has_config)
        alert_file_ = parse_monitor_file(read_text_file(options_.config), options_.config);
    alerting_ = alert_config_of(options_.alerts, session.dir(), alert_file_ ? &*alert_file_ : nullptr);
}

LoopSetup::~LoopSetup() {
    end_daemon();
}

void LoopSetup::start_daemon() {
    daemon_.emplace(session, options_.has_config ? std::optional(options_.config) : std::nullopt, handle_,
                    options_.narrow);
}

void LoopSetup::start_alerts(const std::vector<MonitorInfo> &monitors, const std::string &status_page) {
    if (!alerting_) return;
    if (!status_page.empty()) alerting_->context.status_page = status_page;
    alerts_.emplace(std::move(*alerting_), session.dir(), monitors);
    alerting_.reset();
    if (daemon_)
        attached_.emplace(*daemon_, *alerts_,
                          [&options = options_, dir = session.dir()](const MonitorFile &file) {
                              return *alert_config_of(options.alerts, dir, &file, true);
                          });
}

void LoopSetup::observe(const CheckOutcome &o) {
    if (o.ok && alerts_)
        alerts_->observe(o.id, o.name, o.status, o.latency_ms, static_cast<int64_t>(std::time(nullptr)),
                         ResultOrigin::checked, o.reason, o.reason_text);
}

void LoopSetup::end_alerts() noexcept {
    attached_.reset();
    alerts_.reset();
}

void LoopSetup::end_daemon() noexcept {
    end_alerts();
    daemon_.reset();
}

}  // namespace uptimectl
