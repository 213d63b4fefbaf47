// The alert center's threads and queues.
#include "alerts/alert_center.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "alerts/alert_state_file.h"
#include "alerts/http_post.h"
#include "failure.h"
#include "output/human_format.h"
#include "output/text.h"

namespace uptimectl {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view kind_word(ReceiverKind kind) {
    switch (kind) {
        case ReceiverKind::alertmanager:
            return "alertmanager";
        case ReceiverKind::json:
            return "webhook";
        case ReceiverKind::slack:
            return "slack";
    }
    return "webhook";
}

std::string alertmanager_url(const std::string &base) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/api/v2/alerts";
}

int64_t wall_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

std::string period_text(int64_t seconds) {
    return seconds > 0 ? fmt::format("{}s", seconds) : "never";
}

// The policy values as the monitors file names them.
std::vector<std::pair<std::string_view, std::string>> policy_values(const AlertPolicy &p) {
    return {{"failures_before_alert", std::to_string(p.failures_before_alert)},
            {"successes_before_resolve", std::to_string(p.successes_before_resolve)},
            {"remind_every", period_text(p.remind_every_sec)},
            {"send_resolved", p.send_resolved ? "true" : "false"}};
}

std::string labels_text(const AlertContext &c) {
    std::string text;
    for (const auto &[key, value] : c.labels)
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", key, escape_for_terminal(value));
    return text.empty() ? "none" : text;
}

// What changed between two alert settings, the receivers aside. A monitor's
// policy is mentioned where it changed otherwise than the common one did.
std::vector<std::string> setting_changes(const AlertConfig &was, const AlertConfig &now) {
    std::vector<std::string> lines;
    const auto common_was = policy_values(was.policy), common_now = policy_values(now.policy);
    for (std::size_t i = 0; i < common_was.size(); ++i)
        if (common_was[i].second != common_now[i].second)
            lines.push_back(
                fmt::format("{} {} -> {}", common_was[i].first, common_was[i].second, common_now[i].second));
    std::set<std::string> names;
    for (const auto &[name, policy] : was.policy_by_name) names.insert(name);
    for (const auto &[name, policy] : now.policy_by_name) names.insert(name);
    for (const std::string &name : names) {
        const auto a = was.policy_by_name.find(name), b = now.policy_by_name.find(name);
        const auto own_was = policy_values(a != was.policy_by_name.end() ? a->second : was.policy);
        const auto own_now = policy_values(b != now.policy_by_name.end() ? b->second : now.policy);
        for (std::size_t i = 0; i < own_was.size(); ++i) {
            const bool as_common =
                own_was[i].second == common_was[i].second && own_now[i].second == common_now[i].second;
            if (own_was[i].second != own_now[i].second && !as_common)
                lines.push_back(fmt::format("monitor '{}': {} {} -> {}", escape_for_terminal(name),
                                            own_was[i].first, own_was[i].second, own_now[i].second));
        }
    }
    if (was.repost_sec != now.repost_sec)
        lines.push_back(fmt::format("alertmanager_repost {}s -> {}s", was.repost_sec, now.repost_sec));
    if (labels_text(was.context) != labels_text(now.context))
        lines.push_back(fmt::format("labels {} -> {}", labels_text(was.context), labels_text(now.context)));
    if (was.context.instance != now.context.instance)
        lines.push_back(fmt::format("instance {} -> {}", escape_for_terminal(was.context.instance),
                                    escape_for_terminal(now.context.instance)));
    return lines;
}

}  // namespace

std::chrono::milliseconds backoff_delay(const AlertConfig &config, int attempts, std::mt19937 &random) {
    int64_t ms = config.backoff_first_ms;
    for (int i = 1; i < attempts && ms < config.backoff_max_ms; ++i) ms *= 2;
    ms = std::min(ms, config.backoff_max_ms);
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ms) * jitter(random)));
}

AlertCenter::AlertCenter(AlertConfig config, std::string dir, const std::vector<MonitorInfo> &monitors)
    : config_(std::move(config)), dir_(std::move(dir)), random_(std::random_device{}()) {
    curl_global_init(CURL_GLOBAL_ALL);
    std::string note;
    AlertStateFile state = load_alert_state(dir_, note);
    if (!note.empty()) fmt::print(stderr, "alerts: {}\n", note);
    const std::vector<std::string> names = receiver_names(config_.receivers);
    for (std::size_t i = 0; i < names.size(); ++i)
        receivers_.push_back(make_receiver(config_.receivers[i], names[i]));
    for (auto &[name, notes] : state.pending) {
        const auto it = std::find_if(receivers_.begin(), receivers_.end(),
                                     [&](const auto &r) { return r->name == name; });
        if (it == receivers_.end()) {
            fmt::print(stderr,
                       "alerts: dropping {} undelivered notification(s) for {}, which is no longer set\n",
                       notes.size(), name);
            continue;
        }
        for (Notification &n : notes) {
            n.serial = next_serial_++;
            (*it)->queue.push_back(std::move(n));
        }
    }
    // The monitors as they are now: a new name or target shows in the next
    // alert; an alert of a monitor that is gone is resolved.
    std::set<std::string> current;
    const int64_t now = wall_now();
    for (const MonitorInfo &m : monitors) {
        current.insert(m.id);
        MonitorAlertState &s = state.monitors[m.id];
        s.subject = {m.id, m.name, m.type_name, m.target};
    }
    for (auto it = state.monitors.begin(); it != state.monitors.end();) {
        if (current.count(it->first) == 0) {
            if (it->second.open) {
                std::lock_guard lock(mutex_);
                dispatch(resolve_deleted(it->second, now));
            }
            it = state.monitors.erase(it);
        } else {
            ++it;
        }
    }
    monitors_ = std::move(state.monitors);
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        write_alert_state(dir_, snapshot_text());
        written_generation_.store(generation_);
        durable_serial_ = next_serial_ - 1;
    }
    start_threads();
}

std::unique_ptr<AlertCenter::Receiver> AlertCenter::make_receiver(const ReceiverConfig &config,
                                                                  std::string name) {
    auto r = std::make_unique<Receiver>();
    r->config = config;
    r->name = std::move(name);
    return r;
}

std::vector<std::string> AlertCenter::receiver_names(const std::vector<ReceiverConfig> &configs) {
    std::vector<std::string> names;
    std::map<std::string, int> seen;
    for (const ReceiverConfig &rc : configs) {
        std::string name = fmt::format("{} {}", kind_word(rc.kind), url_origin(rc.url));
        if (const int n = ++seen[name]; n > 1) name += fmt::format(" #{}", n);
        names.push_back(std::move(name));
    }
    return names;
}

// The threads of receivers that have none yet, and the re-post thread once
// there is an Alertmanager.
void AlertCenter::start_threads() {
    bool any_alertmanager = false;
    for (auto &r : receivers_) {
        if (!r->thread.joinable()) r->thread = std::thread([this, rp = r.get()] { deliver(*rp); });
        any_alertmanager = any_alertmanager || r->config.kind == ReceiverKind::alertmanager;
    }
    if (any_alertmanager && !repost_thread_.joinable())
        repost_thread_ = std::thread([this] { repost_open_alerts(); });
}

AlertCenter::~AlertCenter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto &r : receivers_) r->stop = true;
        ++generation_;  // the counters as they end, written below
    }
    wake_.notify_all();
    if (repost_thread_.joinable()) repost_thread_.join();
    for (auto &r : receivers_)
        if (r->thread.joinable()) r->thread.join();
    persist();
    curl_global_cleanup();
}

bool AlertCenter::observe(const std::string &id, const std::string &name, int32_t status, double latency_ms,
                          int64_t now, ResultOrigin origin, const std::string &reason,
                          const std::string &reason_text) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            if (gone_.count(id) != 0) return true;
            MonitorAlertState &s = monitors_[id];
            if (origin == ResultOrigin::recorded && is_backfill(s, now)) return false;
            s.subject.monitor_id = id;
            // The table's name, known from the start or a sync, wins: a
            // check begun before an edit reports the name it began with.
            if (s.subject.name.empty()) s.subject.name = name;
            s.result_reason = reason;
            s.result_reason_text = reason_text;
            const int64_t failures = s.failures, successes = s.successes;
            const std::optional<Notification> n = observe_result(s, policy_of(name), status, latency_ms, now);
            if (n) dispatch(*n);
            // The counters are written when a run of results begins and while
            // it counts toward opening or resolving an alert, not on every
            // result: what a crash must not lose is where a run started and
            // how near its threshold it is.
            else if ((failures > 0) != (s.failures > 0) || (successes > 0) != (s.successes > 0) ||
                     (!s.open && failures != s.failures) || (s.open && successes != s.successes))
                ++generation_;
            if (generation_ <= written_generation_.load()) return true;
        }
        persist();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot take a result of {}: {}\n", name, e.what());
    }
    return true;
}

void AlertCenter::sync(const std::vector<MonitorInfo> &table,
                       const std::map<std::string, std::string> &reasons, int64_t now) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            std::set<std::string> current;
            for (const MonitorInfo &m : table) {
                current.insert(m.id);
                monitors_[m.id].subject = {m.id, m.name, m.type_name, m.target};
            }
            for (auto it = monitors_.begin(); it != monitors_.end();) {
                if (current.count(it->first) != 0) {
                    ++it;
                    continue;
                }
                if (it->second.open) {
                    const auto reason = reasons.find(it->first);
                    dispatch(resolve_deleted(it->second, now,
                                             reason != reasons.end() ? reason->second : "deleted"));
                }
                gone_.insert(it->first);
                it = monitors_.erase(it);
            }
            ++generation_;
        }
        persist();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot take the changed monitors: {}\n", e.what());
    }
}

const AlertPolicy &AlertCenter::policy_of(const std::string &name) const {
    const auto own = config_.policy_by_name.find(name);
    return own != config_.policy_by_name.end() ? own->second : config_.policy;
}

std::vector<std::string> AlertCenter::reconfigure(AlertConfig next) {
    std::vector<std::string> lines;
    std::vector<std::unique_ptr<Receiver>> ended;
    {
        std::lock_guard lock(mutex_);
        // The status page's address is the server's, not the file's.
        if (next.context.status_page.empty()) next.context.status_page = config_.context.status_page;
        lines = setting_changes(config_, next);
        const std::vector<std::string> names = receiver_names(next.receivers);
        std::vector<std::unique_ptr<Receiver>> kept;
        const int64_t now = wall_now();
        for (std::size_t i = 0; i < next.receivers.size(); ++i) {
            const ReceiverConfig &rc = next.receivers[i];
            const auto same_url = std::find_if(receivers_.begin(), receivers_.end(), [&](const auto &r) {
                return r != nullptr && r->config.kind == rc.kind && r->config.url == rc.url;
            });
            if (same_url != receivers_.end() && (*same_url)->config.headers == rc.headers) {
                (*same_url)->name = names[i];
                kept.push_back(std::move(*same_url));
                continue;
            }
            std::unique_ptr<Receiver> r = make_receiver(rc, names[i]);
            if (same_url != receivers_.end()) {
                // Its headers are read by its thread without the lock: a new
                // receiver takes over the queue instead.
                lines.push_back(fmt::format("receiver {}: headers changed", names[i]));
                r->queue = std::move((*same_url)->queue);
                r->results = std::move((*same_url)->results);
                (*same_url)->stop = true;
                ended.push_back(std::move(*same_url));
            } else {
                std::size_t open = 0;
                for (const auto &[id, state] : monitors_) {
                    if (!state.open) continue;
                    Notification n = current_opened(state, now);
                    n.serial = next_serial_++;
                    enqueue(*r, std::move(n));
                    ++open;
                }
                lines.push_back(open == 0 ? fmt::format("receiver {} added", names[i])
                                          : fmt::format("receiver {} added; it gets the {} open alert(s)",
                                                        names[i], open));
            }
            kept.push_back(std::move(r));
        }
        for (auto &r : receivers_) {
            if (r == nullptr) continue;
            lines.push_back(r->queue.empty()
                                ? fmt::format("receiver {} removed", r->name)
                                : fmt::format("receiver {} removed; {} undelivered notification(s) "
                                              "dropped",
                                              r->name, r->queue.size()));
            r->stop = true;
            ended.push_back(std::move(r));
        }
        receivers_ = std::move(kept);
        if (!lines.empty() || next.overridden != config_.overridden)
            lines.insert(lines.end(), next.overridden.begin(), next.overridden.end());
        config_ = std::move(next);
        ++generation_;
        wake_.notify_all();
    }
    for (auto &r : ended)
        if (r->thread.joinable()) r->thread.join();
    start_threads();
    persist();
    return lines;
}

namespace {

// The log's line for an alert's notice, whatever receivers take it: a
// daemon that prints only changes still says when an alert opened.
std::string notice_log_line(const Notification &n) {
    const std::string name = escape_for_terminal(n.subject.name);
    switch (n.kind) {
        case NoticeKind::opened:
            return fmt::format("alerts: {} opened for {}: down since {}, {} failed checks\n", n.event_id,
                               name, format_iso_local_time(n.since), n.failures);
        case NoticeKind::reminder:
            return fmt::format("alerts: {} reminds of {}: still down since {}\n", n.event_id, name,
                               format_iso_local_time(n.since));
        case NoticeKind::resolved:
            return fmt::format("alerts: {} resolved for {}: {}\n", n.event_id, name,
                               escape_for_terminal(n.reason));
    }
    return {};
}

}  // namespace

void AlertCenter::dispatch(const Notification &n) {
    fmt::print(stderr, "{}", notice_log_line(n));
    const bool send_resolved = policy_of(n.subject.name).send_resolved;
    for (auto &r : receivers_) {
        const bool to_alertmanager = r->config.kind == ReceiverKind::alertmanager;
        // Alertmanager repeats and resolves by itself; it gets every state change.
        if (to_alertmanager && n.kind == NoticeKind::reminder) continue;
        if (!to_alertmanager && n.kind == NoticeKind::resolved && !send_resolved) continue;
        Notification copy = n;
        copy.serial = next_serial_++;
        enqueue(*r, std::move(copy));
    }
    ++generation_;
    wake_.notify_all();
}

void AlertCenter::enqueue(Receiver &r, Notification n) {
    // A newer word on the same alert makes a queued one moot: for
    // Alertmanager any older post of that alert, for a webhook a reminder.
    const bool to_alertmanager = r.config.kind == ReceiverKind::alertmanager;
    for (auto it = r.queue.begin(); it != r.queue.end();) {
        const bool same_alert =
            it->subject.monitor_id == n.subject.monitor_id && it->alert_number == n.alert_number;
        if (same_alert && (to_alertmanager || it->kind == NoticeKind::reminder) &&
            n.kind != NoticeKind::opened) {
            ++r.results["superseded"];
            it = r.queue.erase(it);
        } else {
            ++it;
        }
    }
    if (r.queue.size() >= std::max<std::size_t>(config_.queue_limit, 1)) {
        ++r.results["dropped"];
        fmt::print(stderr, "alerts: {}: queue full; dropped {} of {}\n", r.name, r.queue.front().event_id,
                   escape_for_terminal(r.queue.front().subject.name));
        r.queue.pop_front();
    }
    r.queue.push_back(std::move(n));
}

void AlertCenter::deliver(Receiver &r) {
    const std::string url =
        r.config.kind == ReceiverKind::alertmanager ? alertmanager_url(r.config.url) : r.config.url;
    std::unique_lock lock(mutex_);
    while (!r.stop) {
        // Only what the state file holds goes out: a crash after a send must
        // leave the file knowing of the alert, so that its resolve follows.
        if (r.queue.empty() || r.queue.front().serial > durable_serial_) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < r.retry_at) {
            wake_.wait_until(lock, r.retry_at);
            continue;
        }
        const Notification n = r.queue.front();
        // A reload may change these while the body is made.
        const AlertContext context = config_.context;
        const int64_t hold_sec = 3 * config_.repost_sec;
        r.busy = true;
        lock.unlock();

        const int64_t now = wall_now();
        std::string body;
        switch (r.config.kind) {
            case ReceiverKind::alertmanager:
                body = alertmanager_body(n, context, now, hold_sec);
                break;
            case ReceiverKind::json:
                body = json_event_body(n, context);
                break;
            case ReceiverKind::slack:
                body = chat_text_body(n, context);
                break;
        }
        const PostResult result = http_post_json(url, r.config.headers, body, r.stop);

        lock.lock();
        r.busy = false;
        if (r.stop && result.outcome == PostOutcome::failed) break;  // stays queued for the next start
        const auto sent = std::find_if(r.queue.begin(), r.queue.end(),
                                       [&](const Notification &q) { return q.serial == n.serial; });
        if (result.outcome == PostOutcome::failed) {
            ++r.results["failed"];
            ++r.attempts;
            const std::chrono::milliseconds wait = backoff_delay(config_, r.attempts, random_);
            r.retry_at = Clock::now() + wait;
            fmt::print(stderr, "alerts: {}: sending {} of {} failed ({}); trying again in {:.1f}s\n", r.name,
                       n.event_id, escape_for_terminal(n.subject.name), result.error,
                       static_cast<double>(wait.count()) / 1000.0);
            wake_.notify_all();  // drain() waits on it
        } else {
            if (result.outcome == PostOutcome::rejected) {
                ++r.results["rejected"];
                fmt::print(stderr, "alerts: {}: {} of {} was refused ({}); not sent again\n", r.name,
                           n.event_id, escape_for_terminal(n.subject.name), result.error);
            } else {
                ++r.results["delivered"];
                if (r.attempts > 0) fmt::print(stderr, "alerts: {}: delivering again\n", r.name);
            }
            r.attempts = 0;
            r.retry_at = {};
            if (sent != r.queue.end()) r.queue.erase(sent);
            ++generation_;
            lock.unlock();
            persist();
            wake_.notify_all();  // drain() waits on it
            lock.lock();
        }
    }
}

void AlertCenter::repost_open_alerts() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const int64_t now = wall_now();
        bool any = false;
        for (auto &[id, s] : monitors_) {
            if (!s.open) continue;
            Notification n = current_opened(s, now);
            for (auto &r : receivers_) {
                if (r->config.kind != ReceiverKind::alertmanager) continue;
                // An undelivered post of this alert says the same and stays.
                const bool queued = std::any_of(r->queue.begin(), r->queue.end(), [&](const Notification &q) {
                    return q.subject.monitor_id == id && q.alert_number == s.alert_number;
                });
                if (queued) continue;
                n.serial = next_serial_++;
                enqueue(*r, n);
                any = true;
            }
        }
        if (any) {
            ++generation_;
            lock.unlock();
            persist();
            lock.lock();
        }
        wake_.wait_for(lock, std::chrono::seconds(std::max<int64_t>(config_.repost_sec, 1)),
                       [this] { return stopping_.load(); });
    }
}

void AlertCenter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [this] {
        return std::all_of(receivers_.begin(), receivers_.end(), [](const auto &r) {
            return r->queue.empty() || (!r->busy && Clock::now() < r->retry_at);
        });
    });
}

std::string AlertCenter::snapshot_text() {
    AlertStateFile state;
    state.monitors = monitors_;
    for (const auto &r : receivers_)
        state.pending[r->name] = std::vector<Notification>(r->queue.begin(), r->queue.end());
    return alert_state_text(state);
}

void AlertCenter::persist() noexcept {
    try {
        std::string text;
        uint64_t generation = 0, serial = 0;
        {
            std::lock_guard lock(mutex_);
            text = snapshot_text();
            generation = generation_;
            serial = next_serial_ - 1;
        }
        {
            std::lock_guard lock(file_mutex_);
            if (generation > written_generation_.load()) {
                try {
                    write_alert_state(dir_, text);
                } catch (const Failure &e) {
                    // Sending without the file beats not sending at all.
                    fmt::print(stderr, "alerts: cannot save the alert state: {}\n", e.what());
                }
                written_generation_.store(generation);
            }
        }
        {
            std::lock_guard lock(mutex_);
            durable_serial_ = std::max(durable_serial_, serial);
        }
        wake_.notify_all();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot save the alert state: {}\n", e.what());
    }
}

std::string AlertCenter::metrics_text() const {
    std::lock_guard lock(mutex_);
    const auto open =
        std::count_if(monitors_.begin(), monitors_.end(), [](const auto &m) { return m.second.open; });
    std::string out = "# HELP uptime_alerts_open Alerts open now.\n# TYPE uptime_alerts_open gauge\n";
    out += fmt::format("uptime_alerts_open {}\n", open);
    out +=
        "# HELP uptime_notifications_total Alert notifications by receiver and result of the attempt.\n"
        "# TYPE uptime_notifications_total counter\n";
    for (const auto &r : receivers_)
        for (const char *result : {"delivered", "failed", "rejected", "dropped", "superseded"}) {
            const auto it = r->results.find(result);
            out += fmt::format("uptime_notifications_total{{receiver=\"{}\",result=\"{}\"}} {}\n", r->name,
                               result, it == r->results.end() ? 0 : it->second);
        }
    return out;
}

}  // namespace uptimectl
