/*
 * Prepares the alert settings first, then starts the daemon and the alerts in separate steps. The
 * constructor leaves the settings in alerting_, and start_alerts moves them into the AlertCenter.
 * If start_daemon has already run, start_alerts also links that center to the daemon, so the
 * daemon has to be started first for reloads to reach the alerts. Results passed to observe go to
 * the center while it exists. Teardown runs the other way: link, alerts, daemon.
 */
#include "cli/loop_setup.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>

namespace uptimectl {

CLI::Option *add_partition_option(CLI::App *command, std::string &into, const std::string &help) {
    return command->add_option("--partition", into, help)
        ->check(CLI::Validator(
            [](std::string &text) {
                return parse_partition(text)
                           ? std::string()
                           : fmt::format("'{}' is not K/N with 1 <= K <= N <= {}, such as 2/3", text,
                                         MAX_PARTITIONS);
            },
            "K/N"));
}

void add_partition_option(CLI::App *command, LoopOptions &options, CLI::Option *config) {
    add_partition_option(
        command, options.partition,
        "K/N: take only part K (1 to N) of the --config file's monitors, placed by the hash of "
        "each one's group or else its name, so that N hosts share one file")
        ->needs(config);
}

LoopSetup::LoopSetup(const GlobalOptions &global, const LoopOptions &options, bool hangup_stops)
    : stop(hangup_stops), session(global), options_(options) {
    // The option's validator uses the same parser, so text that came through --partition parses
    // here.
    if (!options_.partition.empty()) partition_ = parse_partition(options_.partition);
    // A shard's worker leaves the alerts to the daemon above it.
    if (options_.narrow) return;
    // The alerting part of --config as it is at the start; a reload gives
    // the alerts the file's new one.
    if (options_.has_config)
        alert_file_ = parse_monitor_file_part(read_text_file(options_.config), options_.config, partition_);
    alerting_ = alert_config_of(options_.alerts, session.dir(), alert_file_ ? &*alert_file_ : nullptr);
}

LoopSetup::~LoopSetup() {
    end_daemon();
}

void LoopSetup::start_daemon() {
    daemon_.emplace(session, options_.has_config ? std::optional(options_.config) : std::nullopt, handle_,
                    partition_, options_.narrow);
}

void LoopSetup::start_alerts(const std::vector<MonitorInfo> &monitors, const std::string &status_page) {
    // Empty for a shard's worker, and after an earlier call has used the settings up.
    if (!alerting_) return;
    if (!status_page.empty()) alerting_->context.status_page = status_page;
    alerts_.emplace(std::move(*alerting_), session.dir(), monitors);
    // Moving from the value leaves the optional engaged, so it is cleared here to make a second
    // call return at the first test.
    alerting_.reset();
    if (daemon_)
        attached_.emplace(*daemon_, *alerts_,
                          [&options = options_, dir = session.dir()](const MonitorFile &file) {
                              return *alert_config_of(options.alerts, dir, &file, true);
                          });
}

void LoopSetup::observe(const CheckOutcome &o) {
    if (!o.ok || !alerts_) return;
    const auto now = static_cast<int64_t>(std::time(nullptr));
    alerts_->observe(o.id, o.name, o.status, o.latency_ms, now, ResultOrigin::checked, o.reason,
                     o.reason_text);
    if (o.cert_expiry != 0) alerts_->observe_certificate(o.id, o.cert_expiry, o.cert_expiry_warn_sec, now);
}

void LoopSetup::end_alerts() noexcept {
    // The link goes first, since it lets the daemon's requests reach the center that the next line
    // destroys.
    attached_.reset();
    alerts_.reset();
}

void LoopSetup::end_daemon() noexcept {
    end_alerts();
    daemon_.reset();
}

}  // namespace uptimectl
