// Routes of serve. Every answer is built from copies taken under the view
// mutex; bad requests get a short plain-text reason with their 4xx status.
#include "serve/status_server.h"

#include <httplib.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <regex>
#include <utility>

#include "failure.h"
#include "serve/web_assets.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// A stalled client is dropped after these, and never holds more than one
// pool thread meanwhile.
constexpr std::chrono::seconds READ_TIMEOUT{5};
constexpr std::chrono::seconds WRITE_TIMEOUT{5};
constexpr time_t KEEP_ALIVE_SEC = 5;
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100;
// The routes take no body; a small cap refuses big uploads early.
constexpr std::size_t MAX_PAYLOAD = 8 * 1024;

constexpr const char *JSON_TYPE = "application/json";
constexpr const char *TEXT_TYPE = "text/plain; charset=utf-8";
const char *const HEARTBEATS_ROUTE = R"(/api/monitors/([^/]+)/heartbeats)";

// The page may load only its own script and style and talk only to this
// server, so even markup that slipped into it could run nothing.
const httplib::Headers COMMON_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
     "form-action 'none'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

bool is_known_path(const std::string &path) {
    static const std::regex heartbeats(HEARTBEATS_ROUTE);
    return path == "/" || path == "/status.css" || path == "/status.js" || path == "/api/monitors" ||
           path == "/metrics" || std::regex_match(path, heartbeats);
}

// "limit" of the heartbeats route: absent means all (the engine's 0);
// otherwise decimal digits only, 0 (all) up to the largest 32-bit count.
std::optional<int32_t> parse_limit(const httplib::Request &req) {
    if (!req.has_param("limit")) return 0;
    const std::string text = req.get_param_value("limit");
    int64_t value = -1;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '-' || text.front() == '+' || ec != std::errc() || ptr != end ||
        value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

void answer(httplib::Response &res, int status, const std::string &reason) {
    res.status = status;
    res.set_content(reason + "\n", TEXT_TYPE);
}

const char *status_reason(int status) noexcept {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "request too large";
        case 414:
            return "request URI too long";
        default:
            return status < 500 ? "request refused" : "server error";
    }
}

void serve_asset(httplib::Server &server, const char *path, std::string_view body, const char *type) {
    server.Get(path, [body, type](const httplib::Request &, httplib::Response &res) {
        res.set_content(body.data(), body.size(), type);
    });
}

}  // namespace

StatusServer::StatusServer(const ListenAddress &address, const CheckCounters &counters, ExtraLabels labels)
    : address_(address),
      counters_(counters),
      labels_(std::move(labels)),
      server_(std::make_unique<httplib::Server>()) {
    server_->set_read_timeout(READ_TIMEOUT);
    server_->set_write_timeout(WRITE_TIMEOUT);
    server_->set_keep_alive_timeout(KEEP_ALIVE_SEC);
    server_->set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    server_->set_payload_max_length(MAX_PAYLOAD);
    server_->set_default_headers(COMMON_HEADERS);
    add_routes();

    // The address is numeric already; AI_NUMERICHOST keeps it from ever
    // reaching a name server.
    errno = 0;
    if (address_.port == 0) {
        const int port = server_->bind_to_any_port(address_.host, AI_NUMERICHOST);
        if (port > 0) address_.port = port;
    } else if (!server_->bind_to_port(address_.host, address_.port, AI_NUMERICHOST)) {
        address_.port = -1;
    }
    if (address_.port <= 0) {
        const int saved = errno;
        throw Failure("cannot listen on " + url_authority(address) +
                      (saved != 0 ? std::string(": ") + std::strerror(saved) : std::string()));
    }

    thread_ = std::thread([this] {
        server_->listen_after_bind();
        finished_ = true;
    });
    // stop() does nothing before the loop runs, so wait for it; the flag
    // catches a loop that ended at once.
    while (!server_->is_running() && !finished_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StatusServer::~StatusServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string StatusServer::monitors_json() {
    std::lock_guard lock(views_mutex_);
    return uptime_monitors_list_json();
}

std::optional<std::string> StatusServer::heartbeats_json(const std::string &id, int32_t limit) {
    // The engine reads the id up to its first NUL, which would name another monitor.
    if (id.find('\0') != std::string::npos) return std::nullopt;
    std::lock_guard lock(views_mutex_);
    std::string text = uptime_get_heartbeats_json(id.c_str(), limit);
    if (text != "[]") return text;
    const std::vector<MonitorInfo> monitors = parse_monitors(uptime_monitors_list_json());
    const bool known =
        std::any_of(monitors.begin(), monitors.end(), [&](const MonitorInfo &m) { return m.id == id; });
    if (!known) return std::nullopt;
    return text;
}

void StatusServer::add_routes() {
    httplib::Server &s = *server_;
    s.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        if (is_known_path(req.path)) {
            res.set_header("Allow", "GET, HEAD");
            answer(res, 405, "method not allowed: " + req.method + " " + req.path + " takes GET or HEAD");
        } else {
            answer(res, 404, "not found: " + req.path);
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    s.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        if (res.body.empty()) {
            std::string reason = status_reason(res.status);
            if (res.status == 404) reason += ": " + req.path;
            answer(res, res.status, reason);
        }
    });

    serve_asset(s, "/", WEB_INDEX_HTML, "text/html; charset=utf-8");
    serve_asset(s, "/status.css", WEB_STATUS_CSS, "text/css; charset=utf-8");
    serve_asset(s, "/status.js", WEB_STATUS_JS, "text/javascript; charset=utf-8");

    s.Get("/api/monitors", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(monitors_json(), JSON_TYPE);
    });
    s.Get(HEARTBEATS_ROUTE, [this](const httplib::Request &req, httplib::Response &res) {
        const std::optional<int32_t> limit = parse_limit(req);
        if (!limit) {
            answer(res, 400, "limit must be a whole number from 0 (all) to 2147483647");
            return;
        }
        const std::string id = req.matches[1];
        std::optional<std::string> json = heartbeats_json(id, *limit);
        if (!json) {
            answer(res, 404, "no monitor with id " + id);
            return;
        }
        res.set_content(std::move(*json), JSON_TYPE);
    });
    s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
        res.set_content(with_extra_labels(metrics_text(parse_monitors(monitors_json()), counters_), labels_),
                        std::string(METRICS_CONTENT_TYPE));
    });
}

}  // namespace uptimectl
