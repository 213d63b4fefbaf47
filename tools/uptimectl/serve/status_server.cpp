// Routes of serve. Every answer is built from copies taken under the view
// mutex; bad requests get a short plain-text reason with their 4xx status.
#include "serve/status_server.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <utility>
#include <variant>

#include "serve/status_views.h"
#include "serve/web_assets.h"
#include "session/heartbeat_reader.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

constexpr const char *JSON_TYPE = "application/json";
constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";

// The page may load only its own script and style and talk only to this
// server, so even markup that slipped into it could run nothing.
HttpHeaders common_headers() {
    return {
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
         "base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
}

// Long enough for a slow link to send a request's few hundred bytes, short
// enough that waiting clients give their slots back soon.
HttpLimits serve_limits() {
    HttpLimits limits;
    limits.request_deadline = std::chrono::seconds(5);
    limits.write_deadline = std::chrono::seconds(10);
    return limits;
}

// "limit" of the heartbeats route: absent means all (the engine's 0);
// otherwise decimal digits only, 0 (all) up to the largest 32-bit count.
std::optional<int32_t> parse_limit(const HttpRequest &req) {
    const std::string *text = req.param("limit");
    if (text == nullptr) return 0;
    int64_t value = -1;
    const char *end = text->data() + text->size();
    const auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (text->empty() || text->front() == '-' || text->front() == '+' || ec != std::errc() || ptr != end ||
        value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

HttpReply text_reply(int status, const std::string &reason) {
    return {status, TEXT_TYPE, reason + "\n", {}};
}

HttpReply asset(std::string_view body, const char *type) {
    return {200, type, std::string(body), {}};
}

HttpReply page(int status) {
    return {status, "text/html; charset=utf-8", std::string(WEB_INDEX_HTML), {}};
}

// Badges are fetched by other sites' pages and proxies; a minute is fresh
// enough for a status and spares this server their repeats.
HttpReply badge_reply(std::string svg) {
    return {200, "image/svg+xml", std::move(svg), {{"Cache-Control", "public, max-age=60"}}};
}

HttpReply no_monitor(const std::string &id) {
    return text_reply(404, "no monitor with id " + id);
}

// How long one build of the overview answers every viewer: the page
// refreshes every few seconds, and checks land no finer than this.
constexpr std::chrono::seconds SUMMARY_REUSE{1};

int64_t now_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The start's microsecond: a server started again numbers its summaries
// apart from the last one's, so a version held from before gets a whole
// answer.
uint64_t summary_epoch() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

}  // namespace

StatusServer::StatusServer(const ListenAddress &address, const CheckCounters &counters, std::string dir,
                           ExtraLabels labels, MetricsSource more_metrics, AlertNotesSource alert_notes,
                           MaintenanceUptimes maintenance_uptimes, SummarySource summary, MonitorViews views)
    : counters_(counters),
      dir_(std::move(dir)),
      labels_(std::move(labels)),
      more_metrics_(std::move(more_metrics)),
      alert_notes_(std::move(alert_notes)),
      maintenance_uptimes_(std::move(maintenance_uptimes)),
      summary_source_(std::move(summary)),
      views_(std::move(views)),
      routes_(make_routes()),
      summary_(summary_epoch()),
      server_(address, serve_limits(), common_headers(),
              [this](const HttpRequest &req) { return dispatch(req); }) {}

std::vector<StatusServer::Route> StatusServer::make_routes() {
    using Match = const std::smatch &;
    std::vector<Route> routes;
    auto add = [&routes](const char *path, std::function<HttpReply(const HttpRequest &, Match)> answer) {
        routes.push_back({std::regex(path), std::move(answer)});
    };
    add("/", [](const HttpRequest &, Match) { return asset(WEB_INDEX_HTML, "text/html; charset=utf-8"); });
    add("/status\\.css",
        [](const HttpRequest &, Match) { return asset(WEB_STATUS_CSS, "text/css; charset=utf-8"); });
    add("/status\\.js",
        [](const HttpRequest &, Match) { return asset(WEB_STATUS_JS, "text/javascript; charset=utf-8"); });
    add("/api/monitors", [this](const HttpRequest &, Match) {
        return HttpReply{200, JSON_TYPE, monitors_json(), {}};
    });
    add("/api/monitors/([^/]+)/heartbeats", [this](const HttpRequest &req, Match match) {
        const std::optional<int32_t> limit = parse_limit(req);
        if (!limit) return text_reply(400, "limit must be a whole number from 0 (all) to 2147483647");
        const std::string id = match[1];
        std::optional<std::string> json = heartbeats_json(id, *limit);
        if (!json) return text_reply(404, "no monitor with id " + id);
        return HttpReply{200, JSON_TYPE, std::move(*json), {}};
    });
    add("/monitor/([^/]+)", [this](const HttpRequest &, Match match) {
        // The page itself says that the monitor is unknown; the status says so to a client.
        return page(find_monitor(match[1]) ? 200 : 404);
    });
    add("/api/summary", [this](const HttpRequest &req, Match) { return summary_reply(req); });
    add("/api/monitors/([^/]+)", [this](const HttpRequest &, Match match) {
        const std::string id = match[1];
        std::optional<MonitorInfo> monitor = find_monitor(id);
        std::optional<std::string> beats = heartbeats_json(id, 0, true);
        if (!monitor || !beats) return no_monitor(id);
        std::vector<MonitorInfo> shown{std::move(*monitor)};
        if (!views_.monitors) {
            read_reasons(shown);
            read_certificates(shown);
        }
        const StoredHistory history = read_heartbeat_file(history_path(id));
        return HttpReply{200,
                         JSON_TYPE,
                         monitor_json(shown.front(), uptime_without_maintenance(id), history,
                                      parse_heartbeats(*beats), now_seconds()),
                         {}};
    });
    add("/api/monitors/([^/]+)/days", [this](const HttpRequest &, Match match) {
        const std::string id = match[1];
        if (!find_monitor(id)) return no_monitor(id);
        const StoredHistory history = read_heartbeat_file(history_path(id));
        return HttpReply{200, JSON_TYPE, days_json(history, now_seconds()), {}};
    });
    add("/badge/([^/]+)/(status|uptime)\\.svg", [this](const HttpRequest &, Match match) {
        const std::string id = match[1];
        const std::optional<MonitorInfo> monitor = find_monitor(id);
        if (!monitor) return no_monitor(id);
        return badge_reply(match[2] == "status" ? status_badge(*monitor)
                                                : uptime_badge(*monitor, uptime_without_maintenance(id)));
    });
    add("/api/alerts", [this](const HttpRequest &, Match) {
        return HttpReply{200, JSON_TYPE, alert_notes_ ? alert_notes_() : std::string("{}"), {}};
    });
    add("/metrics", [this](const HttpRequest &, Match) {
        std::string text = metrics_text(detailed_monitors(), counters_, now_seconds());
        if (more_metrics_) text += more_metrics_();
        return HttpReply{200, std::string(METRICS_CONTENT_TYPE), with_extra_labels(text, labels_), {}};
    });
    return routes;
}

HttpReply StatusServer::dispatch(const HttpRequest &req) {
    for (const Route &route : routes_) {
        std::smatch match;
        if (!std::regex_match(req.path, match, route.path)) continue;
        if (req.method == "GET" || req.method == "HEAD") return route.answer(req, match);
        HttpReply reply =
            text_reply(405, "method not allowed: " + req.method + " " + req.path + " takes GET or HEAD");
        reply.headers.emplace_back("Allow", "GET, HEAD");
        return reply;
    }
    return text_reply(404, "not found: " + req.path);
}

std::vector<MonitorSnapshot> StatusServer::engine_snapshots() {
    const std::map<std::string, double> ratios =
        maintenance_uptimes_ ? maintenance_uptimes_() : std::map<std::string, double>{};
    std::vector<MonitorSnapshot> out;
    for (MonitorInfo &m : parse_monitors(monitors_json())) {
        MonitorSnapshot snap;
        snap.history_path = heartbeat_file_path(dir_, m.id);
        if (const auto it = ratios.find(m.id); it != ratios.end())
            snap.uptime_without_maintenance = it->second * 100.0;
        snap.monitor = std::move(m);
        out.push_back(std::move(snap));
    }
    return out;
}

std::optional<double> StatusServer::uptime_without_maintenance(const std::string &id) {
    if (!maintenance_uptimes_) return std::nullopt;
    const std::map<std::string, double> ratios = maintenance_uptimes_();
    const auto it = ratios.find(id);
    if (it == ratios.end()) return std::nullopt;
    return it->second * 100.0;
}

SummaryBook &StatusServer::current_summary() {
    const auto now = std::chrono::steady_clock::now();
    if (summary_made_ && now - summary_built_ < SUMMARY_REUSE) return summary_;
    // The reason of a result that is not up and the certificate seen last
    // come from the monitor's own view, read only for the parts made again.
    static const auto engine_details = [](MonitorInfo &m) {
        std::vector<MonitorInfo> one{m};
        if (m.status != STATUS_UP && m.reason.empty()) read_reasons(one);
        read_certificates(one);
        m = std::move(one.front());
    };
    if (summary_source_.monitors)
        summary_.rebuild(summary_source_.monitors(), now_seconds(), summary_source_.details);
    else
        summary_.rebuild(engine_snapshots(), now_seconds(), engine_details);
    summary_built_ = now;
    summary_made_ = true;
    return summary_;
}

HttpReply StatusServer::summary_reply(const HttpRequest &req) {
    const std::variant<SummaryQuery, std::string> parsed =
        parse_summary_query([&req](std::string_view name) { return req.param(name); });
    if (const std::string *why = std::get_if<std::string>(&parsed)) return text_reply(400, *why);
    const SummaryQuery &query = std::get<SummaryQuery>(parsed);
    SummaryBook &summary = current_summary();
    const bool gzipped = accepts_gzip(req.header("accept-encoding"));
    const std::string *body = nullptr, *tag = nullptr;
    if (query.plain()) {
        body = gzipped ? &summary.gzipped() : &summary.json();
        tag = gzipped ? &summary.gzipped_tag() : &summary.tag();
    } else {
        SummaryBook::Answer &answer = summary.answer(query);
        if (gzipped && answer.gzipped_tag.empty()) {
            answer.gzipped = gzip(answer.json);
            answer.gzipped_tag = entity_tag(answer.json, "gzip");
        }
        body = gzipped ? &answer.gzipped : &answer.json;
        tag = gzipped ? &answer.gzipped_tag : &answer.tag;
    }
    // no-cache rather than no-store: a browser keeps the answer and asks
    // with If-None-Match, which costs a few hundred bytes while nothing
    // changed.
    HttpHeaders headers = {{"ETag", *tag}, {"Cache-Control", "no-cache"}, {"Vary", "Accept-Encoding"}};
    if (none_match_holds(req.header("if-none-match"), *tag))
        return HttpReply{304, "", "", std::move(headers)};
    if (gzipped) headers.emplace_back("Content-Encoding", "gzip");
    return HttpReply{200, JSON_TYPE, *body, std::move(headers)};
}

std::string StatusServer::monitors_json() {
    return views_.monitors_json ? views_.monitors_json() : monitors_view_text();
}

std::vector<MonitorInfo> StatusServer::detailed_monitors() {
    if (views_.monitors) return views_.monitors();
    std::vector<MonitorInfo> monitors = parse_monitors(monitors_json());
    read_reasons(monitors);       // for the HTTP codes
    read_certificates(monitors);  // for the certificates' expiry
    return monitors;
}

std::string StatusServer::history_path(const std::string &id) const {
    return views_.history_path ? views_.history_path(id) : heartbeat_file_path(dir_, id);
}

std::optional<std::string> StatusServer::heartbeats_json(const std::string &id, int32_t limit, bool reasons) {
    if (views_.heartbeats) return views_.heartbeats(id, limit, reasons);
    // The engine reads the id up to its first NUL, which would name another monitor.
    if (id.find('\0') != std::string::npos) return std::nullopt;
    std::string text = reasons ? heartbeats_detail_view_text(id, limit) : heartbeats_view_text(id, limit);
    if (text != "[]") return text;
    const std::vector<MonitorInfo> monitors = read_monitors();
    const bool known =
        std::any_of(monitors.begin(), monitors.end(), [&](const MonitorInfo &m) { return m.id == id; });
    if (!known) return std::nullopt;
    return text;
}

std::optional<MonitorInfo> StatusServer::find_monitor(const std::string &id) {
    for (MonitorInfo &m : views_.monitors ? views_.monitors() : parse_monitors(monitors_json()))
        if (m.id == id) return std::move(m);
    return std::nullopt;
}

}  // namespace uptimectl
