// One on-demand check of a monitor: choose the probe by the monitor's type,
// copy what it needs, probe without the lock, record the result under the
// lock, and post the status-change event without it.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "checks/dns_options.h"
#include "checks/probes.h"
#include "checks/webhook.h"
#include "core/monitor_table.h"
#include "core/text.h"
#include "history/history.h"
#include "storage/storage.h"

namespace ue {

void run_probe(int32_t type, const char *target, const CheckOptions &options, int32_t &status,
               double &latency_ms, Reason &reason, CertSeen &seen) noexcept {
    status = STATUS_DOWN;
    latency_ms = 0.0;
    set_reason(reason, REASON_OTHER, "no probe for this type");
    switch (type) {
        case HTTP:
            check_http(target, options, status, latency_ms, reason, &seen);
            break;
        case TCP_PORT:
            check_tcp(target, options, status, latency_ms, reason, &seen);
            break;
        case DNS:
            if (options.dns.record_type != DnsRecordType::none)
                check_dns_records(target, options, status, latency_ms, reason);
            else
                check_dns(target, options, status, latency_ms, reason);
            break;
        case PING:
            check_ping(target, options, status, latency_ms, reason);
            break;
        default:
            break;  // unknown kinds are always down, with nothing run
    }
}

void run_probe(int32_t type, const char *target, const CheckOptions &options, int32_t &status,
               double &latency_ms, Reason &reason) noexcept {
    CertSeen seen;
    run_probe(type, target, options, status, latency_ms, reason, seen);
}

void run_probe(int32_t type, const char *target, int32_t &status, double &latency_ms,
               Reason &reason) noexcept {
    run_probe(type, target, default_check_options(), status, latency_ms, reason);
}

void run_probe(int32_t type, const char *target, int32_t &status, double &latency_ms) noexcept {
    Reason reason;
    run_probe(type, target, status, latency_ms, reason);
}

namespace {

// The result of a check whose stored options do not validate: never a probe
// without them, which could call up what they would call down.
void refuse_invalid_options(const MonitorOptions &options, int32_t &status, double &latency_ms,
                            Reason &reason) noexcept {
    status = STATUS_DOWN;
    latency_ms = 0.0;
    char text[REASON_TEXT_SIZE];
    std::snprintf(text, sizeof text, "options not valid: %s", options.error.c_str());
    set_reason(reason, REASON_OTHER, text);
}

}  // namespace

int check_monitor_now(const char *monitor_id, int32_t &status, double &latency_ms, Reason &reason) noexcept {
    // Everything used after the lock is let go is a copy: the record may be
    // changed, moved or deleted while the probe runs.
    int32_t type;
    int32_t previous;
    char target[TARGET_SIZE];
    char name[NAME_SIZE];
    OptionsRef options;
    {
        EngineLock lock;
        const int index = find_monitor_or_fail(monitor_id);
        if (index < 0) return -1;
        const Monitor &m = s_monitors[index];
        type = m.type;
        copy_text(target, sizeof target, m.target);
        previous = m.status;
        copy_text(name, sizeof name, m.name);
        options = s_options[index];
    }

    CertSeen seen;
    if (options && !options->parsed)
        refuse_invalid_options(*options, status, latency_ms, reason);
    else
        run_probe(type, target, options ? *options->parsed : default_check_options(), status, latency_ms,
                  reason, seen);
    const bool tls_monitor =
        (type == HTTP && std::strncmp(target, "https://", 8) == 0) ||
        (type == TCP_PORT && options && options->parsed && options->parsed->tls.tls.value_or(false));
    const auto timestamp = static_cast<int64_t>(std::time(nullptr));

    char url[WEBHOOK_URL_SIZE];
    bool event_due;
    {
        EngineLock lock;
        // Found anew by id: a delete moves the later records down.
        const int index = find_monitor(monitor_id);
        if (index >= 0) {
            Monitor &m = s_monitors[index];
            // A check that reached no certificate keeps the last one seen,
            // unless the monitor no longer speaks TLS at all.
            if (seen.not_after != 0)
                m.tls_cert_expiry = seen.not_after;
            else if (!tls_monitor)
                m.tls_cert_expiry = 0;
            record_heartbeat_internal(m, status, timestamp, latency_ms, reason);
            save_monitor_dat_after_check(s_monitors[index]);
        }
        // Against the status this check started from, even if the monitor is gone.
        event_due = previous != STATUS_PENDING && status != previous && s_webhook_url[0] != '\0';
        if (event_due) copy_text(url, sizeof url, s_webhook_url);
    }
    if (event_due) send_status_webhook(url, monitor_id, name, status, latency_ms, timestamp);
    return 0;
}

}  // namespace ue
