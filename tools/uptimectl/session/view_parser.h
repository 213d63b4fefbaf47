// Parsing the engine's JSON views (the monitors list, one monitor's
// heartbeats) into plain values.
#ifndef UPTIMECTL_SESSION_VIEW_PARSER_H
#define UPTIMECTL_SESSION_VIEW_PARSER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct yyjson_val;

namespace uptimectl {

// How long before its certificate expires a monitor warns when its options
// say nothing.
inline constexpr int64_t DEFAULT_CERT_EXPIRY_WARN_SEC = 14 * 86400;

struct MonitorInfo {
    std::string id;
    std::string name;
    int64_t type = 0;
    std::string type_name;
    std::string target;
    int64_t interval_sec = 0;
    int64_t status = 0;
    double latency_ms = 0.0;
    int64_t last_check = 0;
    double uptime_90d = 100.0;
    // Its check options as the engine's JSON object, header values in
    // clear: filled by read_options (or from monitors.json), empty from the
    // views.
    std::string options_json{};
    // Why the engine refuses its stored options (each check is then down
    // until they are set anew), from the same call; empty when it takes them.
    std::string options_error{};
    // Why its latest result is what it is: filled from one monitor's view
    // (read_reasons), empty from the list view, which does not carry it.
    std::string reason{};  // the code's name: "http_status", "timeout", ...
    std::string reason_text{};
    // The leaf certificate's expiry (Unix seconds; 0: none seen) and how
    // long before it the monitor warns: filled from one monitor's view
    // (read_certificate), left so by the list view.
    int64_t tls_cert_expiry = 0;
    int64_t cert_expiry_warn_sec = DEFAULT_CERT_EXPIRY_WARN_SEC;
    // Its status is the last one known, from an engine that is not running
    // now (a shard whose worker is down); never set by the views.
    bool stale = false;
};

struct HeartbeatInfo {
    int64_t time = 0;
    int64_t status = 0;
    double latency_ms = 0.0;
    std::string reason{};  // empty from the plain heartbeats view
    std::string reason_text{};
};

// The name the views give a reason code ("unknown" for a code without
// one), and every name, in the order of the codes.
std::string_view reason_name(int32_t code) noexcept;
const std::vector<std::string_view> &reason_names();

// Parse view texts; a text that is not a JSON array yields an empty list and
// members of the wrong kind keep their defaults.
std::vector<MonitorInfo> parse_monitors(std::string_view json);
// One element of the monitors view, as parse_monitors reads it.
MonitorInfo monitor_of(yyjson_val *object);
std::vector<HeartbeatInfo> parse_heartbeats(std::string_view json);

// Members of a JSON object: the fallback (or "") for a missing member or
// one of another kind.
std::string json_string(yyjson_val *object, const char *key);
int64_t json_int(yyjson_val *object, const char *key, int64_t fallback);
double json_real(yyjson_val *object, const char *key, double fallback);

// Copies of the engine's two views, unchanged. Each view answers from one
// buffer that its next call overwrites, so every thread of this process
// (the loop, the HTTP server, the control socket) reads them through these,
// which hold one process-wide lock over the call and the copy.
std::string monitors_view_text();
std::string heartbeats_view_text(const std::string &id, int32_t limit);
// The same for one monitor's view and the heartbeats with their reasons.
std::string monitor_view_text(const std::string &id);
std::string heartbeats_detail_view_text(const std::string &id, int32_t limit);

// A monitor's check options as the engine keeps them ("{}" for none or an
// unknown id), header values in clear only with `with_secrets`.
std::string monitor_options_text(const std::string &id, bool with_secrets);

// The current monitors list of the running engine.
std::vector<MonitorInfo> read_monitors();
// The newest `limit` heartbeats of a monitor (all when limit <= 0), oldest first.
std::vector<HeartbeatInfo> read_heartbeats(const std::string &id, int32_t limit);
// The same with each heartbeat's reason.
std::vector<HeartbeatInfo> read_heartbeats_detail(const std::string &id, int32_t limit);
// Fills the options of each of `monitors`, header values in clear, and for
// those that have some, why the engine refuses them if it does.
void read_options(std::vector<MonitorInfo> &monitors);
// Fills the reason of the latest result of each of `monitors` that is not
// up, from its own view (one call each); an up one's stays empty, as does
// that of a monitor gone meanwhile.
void read_reasons(std::vector<MonitorInfo> &monitors);

// Whether the monitor's checks may see a certificate: an https:// target
// of HTTP, or TCP_PORT (whose "tls" option only its own view shows).
bool may_use_tls(const MonitorInfo &m) noexcept;
// What one monitor's view says of its certificate: whether it speaks TLS
// (an https:// target, a TCP_PORT with "tls", or a certificate seen), the
// expiry of the certificate seen last (0: none) and "cert_expiry_warn".
struct CertificateView {
    bool tls = false;
    int64_t expiry = 0;
    int64_t warn_sec = DEFAULT_CERT_EXPIRY_WARN_SEC;
};
CertificateView parse_certificate_view(std::string_view monitor_json);
// Fills tls_cert_expiry and cert_expiry_warn_sec of each of `monitors` that
// may use TLS from its own view (one call each); the others are not read.
void read_certificates(std::vector<MonitorInfo> &monitors);

}  // namespace uptimectl

#endif  // UPTIMECTL_SESSION_VIEW_PARSER_H
