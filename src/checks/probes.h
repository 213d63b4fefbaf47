// The four probes, one measurement of a target each, and the clock they
// share. A probe works only on the target text it is given and on resources
// of its own: it reads and writes no engine state, so the check cycle runs it
// without s_mutex, and any number may run at once on different threads.
// Every failure ends in STATUS_DOWN with a latency and a reason; none is
// reported otherwise.
#ifndef UPTIME_CHECKS_PROBES_H
#define UPTIME_CHECKS_PROBES_H

#include <cstddef>
#include <cstdint>
#include <optional>

#include "checks/check_options.h"
#include "checks/tls_cert.h"
#include "core/state.h"

namespace ue {

// The check cycle's choice of probe (check_cycle.cpp). Sets status to
// STATUS_DOWN and latency to 0.0, then runs the probe of the MonitorType code: 0 HTTP, 1 TCP_PORT, 2 DNS, 3
// PING. Any other code does nothing more (REASON_OTHER). Each probe sets the
// reason on every path: REASON_OK exactly when it is up, except a ping
// decided by name resolution (REASON_PROBE_FAILED).
void run_probe(int32_t type, const char *target, const CheckOptions &options, int32_t &status,
               double &latency_ms, Reason &reason) noexcept;
// The same without check options.
void run_probe(int32_t type, const char *target, int32_t &status, double &latency_ms,
               Reason &reason) noexcept;
// The same, the reason left out.
void run_probe(int32_t type, const char *target, int32_t &status, double &latency_ms) noexcept;

// run_probe with options that also reads the leaf certificate of a TLS
// connection into seen (not_after 0 when the probe saw none).
void run_probe(int32_t type, const char *target, const CheckOptions &options, int32_t &status,
               double &latency_ms, Reason &reason, CertSeen &seen) noexcept;

// One on-demand check of the monitor with this id: probes it without
// s_mutex (taken only to copy its settings and to record), records the
// result if the monitor is still there, saves its heartbeat file, and posts
// the status-change event. -1 with MSG_MONITOR_NOT_FOUND as the last error
// when there is no such monitor, status, latency and reason untouched; else
// 0 with them set. Runs without s_mutex held.
int check_monitor_now(const char *monitor_id, int32_t &status, double &latency_ms, Reason &reason) noexcept;

// Sets reason to code with text (cut to fit; null for the code's own).
void set_reason(Reason &reason, int32_t code, const char *text = nullptr) noexcept;
// The reason of a failed connect, resolution or system call from its errno:
// refused, unreachable, timed out, else REASON_OTHER with the system's text.
void set_errno_reason(Reason &reason, int error) noexcept;
// The reason of a failed getaddrinfo from its result: no such name, else
// REASON_OTHER with the resolver's text.
void set_resolver_reason(Reason &reason, int rc) noexcept;

// Milliseconds of a limit in seconds (at least 1), or fallback when unset.
long limit_ms(const std::optional<double> &seconds, long fallback) noexcept;
// Seconds as the shortest of "1", "2.5", "0.125" (three decimals at most).
void format_seconds(double seconds, char (&out)[32]) noexcept;
// Sets reason to code, with "<lead> <seconds> s" as its text when the
// options set the limit that ran out, else the code's own text.
void set_limit_reason(Reason &reason, int32_t code, const char *lead,
                      const std::optional<double> &seconds) noexcept;

// GET of the target URL ("http://" put in front when it names no scheme);
// up for a finished transfer whose last response code is 200 to 399. The
// options change the request and the judgement as the header describes.
// The certificates of its TLS connections are watched: seen (when not
// null) gets the soonest leaf expiry, and a leaf that expires within
// "cert_expiry_down" makes the result down (judge_cert_expiry).
void check_http(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
                Reason &reason, CertSeen *seen = nullptr) noexcept;
// The URL the HTTP probe requests: the target unchanged when it begins with
// "http://" or "https://" (case-sensitive), else "http://" and the target.
inline constexpr std::size_t PROBE_URL_SIZE = TARGET_SIZE + 7;
void form_probe_url(const char *target, char (&url)[PROBE_URL_SIZE]) noexcept;

// Connect to "host:port" (or "host" on port 80), first resolved address
// only, waiting connect_timeout (default 3 s) for the connect and, with a
// timeout, no longer than what is left of it after the resolution. With
// "tls", a TLS handshake with the host follows (tls_handshake) within what
// is left of timeout (default 5 s); the latency then covers both, and the
// certificate is judged as in check_http.
void check_tcp(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
               Reason &reason, CertSeen *seen = nullptr) noexcept;
// Resolution of the whole host text; always sets both results. The system
// resolver cannot be interrupted: an answer later than the timeout is down.
void check_dns(const char *host, const CheckOptions &options, int32_t &status, double &latency_ms,
               Reason &reason) noexcept;
// One echo request by the system's ping: exit status 0 is up and 1 (no
// reply) down, both with the child's run as latency; check_dns decides when
// ping cannot be started, exits with another status or is ended by a signal.
// The timeout is ping's wait for the reply (default 2 s).
void check_ping(const char *target, const CheckOptions &options, int32_t &status, double &latency_ms,
                Reason &reason) noexcept;

// Milliseconds on the monotonic clock.
double monotonic_ms() noexcept;
// end - start, or exactly 0.1 when the two readings are not apart.
double elapsed_ms(double start, double end) noexcept;

}  // namespace ue

#endif  // UPTIME_CHECKS_PROBES_H
