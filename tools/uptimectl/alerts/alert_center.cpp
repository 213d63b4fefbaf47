// The alert center's threads and queues.
#include "alerts/alert_center.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <yyjson.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

#include "alerts/http_post.h"
#include "base/json_doc.h"
#include "base/owners.h"
#include "failure.h"
#include "output/human_format.h"
#include "output/text.h"
#include "session/heartbeat_reader.h"

namespace uptimectl {
namespace {

// The opening notices of what is open for the monitor: its down alert and
// its certificate warning.
std::vector<Notification> open_notices(const MonitorAlertState &s, int64_t now) {
    // The down alert comes before the certificate warning, and a monitor with both open yields two
    // notices. reconfigure() uses these to tell a new receiver what is open, repost_open_alerts()
    // to repeat it to Alertmanager.
    std::vector<Notification> out;
    if (s.open) out.push_back(current_opened(s, now));
    if (s.certificate.open) out.push_back(current_certificate_opened(s, now));
    return out;
}

using ue::json_add_text;

using Clock = std::chrono::steady_clock;

// These words begin the receiver names, and the state file keys its undelivered notifications by
// those names. Changing a word makes the constructor drop the queue saved under the old one.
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

// Trailing slashes go first, so a base ending in "//" still gives a single slash before "api".
std::string alertmanager_url(const std::string &base) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + "/api/v2/alerts";
}

// Seconds since the epoch, for times that are saved, shown or compared with windows. Waits inside
// the process use Clock, which does not jump when the system time is set.
int64_t wall_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Zero or a negative period reads as "never"; 300 reads as "300s".
std::string period_text(int64_t seconds) {
    return seconds > 0 ? fmt::format("{}s", seconds) : "never";
}

// The policy values as the monitors file names them.
std::vector<std::pair<std::string_view, std::string>> policy_values(const AlertPolicy &p) {
    // The order is fixed and the same for each policy: setting_changes() compares two of these
    // lists index by index.
    return {{"failures_before_alert", std::to_string(p.failures_before_alert)},
            {"successes_before_resolve", std::to_string(p.successes_before_resolve)},
            {"remind_every", period_text(p.remind_every_sec)},
            {"send_resolved", p.send_resolved ? "true" : "false"},
            {"flap_threshold", std::to_string(p.flap_threshold)},
            {"flap_window", period_text(p.flap_window_sec)}};
}

// Values are escaped because the text ends up in a terminal. No labels at all gives "none", so a
// change from or to an empty set still reads well.
std::string labels_text(const AlertContext &c) {
    std::string text;
    for (const auto &[key, value] : c.labels)
        text += fmt::format("{}{}={}", text.empty() ? "" : ", ", key, escape_for_terminal(value));
    return text.empty() ? "none" : text;
}

// What changed between two alert settings, the receivers aside. A monitor's
// policy is mentioned where it changed otherwise than the common one did.
std::vector<std::string> setting_changes(const AlertConfig &was, const AlertConfig &now) {
    // Values are compared as the text that would be shown, so two settings that print alike give
    // no line.
    std::vector<std::string> lines;
    const auto common_was = policy_values(was.policy), common_now = policy_values(now.policy);
    for (std::size_t i = 0; i < common_was.size(); ++i)
        if (common_was[i].second != common_now[i].second)
            lines.push_back(
                fmt::format("{} {} -> {}", common_was[i].first, common_was[i].second, common_now[i].second));
    // The names of both sides are joined in a set: a monitor whose own policy was added or removed
    // is looked at too, and one found on both sides is looked at once.
    std::set<std::string> names;
    for (const auto &[name, policy] : was.policy_by_name) names.insert(name);
    for (const auto &[name, policy] : now.policy_by_name) names.insert(name);
    for (const std::string &name : names) {
        const auto a = was.policy_by_name.find(name), b = now.policy_by_name.find(name);
        // A monitor without a policy of its own is compared by the common one of the same
        // configuration. Giving it an own policy with equal values therefore reports nothing.
        const auto own_was = policy_values(a != was.policy_by_name.end() ? a->second : was.policy);
        const auto own_now = policy_values(b != now.policy_by_name.end() ? b->second : now.policy);
        for (std::size_t i = 0; i < own_was.size(); ++i) {
            // Say the common failures_before_alert goes from 3 to 5. A monitor that goes from 3 to
            // 5 with it is covered by the common line; one that goes from 3 to 4 gets a line of
            // its own.
            const bool as_common =
                own_was[i].second == common_was[i].second && own_now[i].second == common_now[i].second;
            if (own_was[i].second != own_now[i].second && !as_common)
                lines.push_back(fmt::format("monitor '{}': {} {} -> {}", escape_for_terminal(name),
                                            own_was[i].first, own_was[i].second, own_now[i].second));
        }
    }
    std::set<std::string> dependents;
    for (const auto &[name, parents] : was.depends_by_name) dependents.insert(name);
    for (const auto &[name, parents] : now.depends_by_name) dependents.insert(name);
    for (const std::string &name : dependents) {
        const auto a = was.depends_by_name.find(name), b = now.depends_by_name.find(name);
        // Stands in for a missing list. It has to be a named variable in this scope, since before
        // and after may be references to it.
        const std::vector<std::string> none;
        const auto &before = a != was.depends_by_name.end() ? a->second : none;
        const auto &after = b != now.depends_by_name.end() ? b->second : none;
        if (before != after)
            lines.push_back(fmt::format("monitor '{}': depends_on [{}] -> [{}]", escape_for_terminal(name),
                                        escape_for_terminal(fmt::format("{}", fmt::join(before, ", "))),
                                        escape_for_terminal(fmt::format("{}", fmt::join(after, ", ")))));
    }
    // Joins the windows into one text, so that a change to one of them is reported with the whole
    // list before and after. No windows gives "none".
    auto windows_text = [](const std::vector<MaintenanceWindow> &windows) {
        std::vector<std::string> texts;
        for (const MaintenanceWindow &w : windows)
            texts.push_back(
                fmt::format("{} ({})", window_text(w),
                            w.all ? std::string("all") : fmt::format("{}", fmt::join(w.monitors, ", "))));
        return texts.empty() ? std::string("none") : fmt::format("{}", fmt::join(texts, "; "));
    };
    if (windows_text(was.maintenance) != windows_text(now.maintenance))
        lines.push_back(escape_for_terminal(fmt::format("maintenance {} -> {}", windows_text(was.maintenance),
                                                        windows_text(now.maintenance))));
    if (was.group_wait_sec != now.group_wait_sec)
        lines.push_back(fmt::format("group_wait {}s -> {}s", was.group_wait_sec, now.group_wait_sec));
    if (was.repost_sec != now.repost_sec)
        lines.push_back(fmt::format("alertmanager_repost {}s -> {}s", was.repost_sec, now.repost_sec));
    if (labels_text(was.context) != labels_text(now.context))
        lines.push_back(fmt::format("labels {} -> {}", labels_text(was.context), labels_text(now.context)));
    if (was.context.instance != now.context.instance)
        lines.push_back(fmt::format("instance {} -> {}", escape_for_terminal(was.context.instance),
                                    escape_for_terminal(now.context.instance)));
    return lines;
}

// A label value of the exposition format: backslash, quote and line feed escaped.
std::string label_value(std::string_view text) {
    // A quote becomes a backslash and a quote, and a line feed becomes the two characters \n. A
    // raw line feed would end the sample's line in the middle of a label.
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

// The wait doubles with each failed attempt after the first until it reaches the maximum, then
// varies by a fifth either way so that receivers do not retry in step. With a first wait of 1000
// ms and a maximum of 60000, attempt 4 gives 8000 ms, jittered to between 6400 and 9600. The
// jitter comes after the cap and can exceed it. The loop ends at the cap, so a large attempt count
// does not overflow.
std::chrono::milliseconds backoff_delay(const AlertConfig &config, int attempts, std::mt19937 &random) {
    int64_t ms = config.backoff_first_ms;
    for (int i = 1; i < attempts && ms < config.backoff_max_ms; ++i) ms *= 2;
    ms = std::min(ms, config.backoff_max_ms);
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ms) * jitter(random)));
}

// Picks up where the last process ended: it loads the state file, gives saved notifications back
// to their receivers, matches the saved monitors against the present table, then writes the result
// and starts the threads. The threads come last because much of the setup touches shared members
// without the lock.
AlertCenter::AlertCenter(AlertConfig config, std::string dir, const std::vector<MonitorInfo> &monitors)
    : config_(std::move(config)), dir_(std::move(dir)), random_(std::random_device{}()) {
    // libcurl wants its global setup done before other threads use it. The destructor undoes it
    // after the last thread has been joined.
    curl_global_init(CURL_GLOBAL_ALL);
    std::string note;
    AlertStateFile state = load_alert_state(dir_, note);
    if (!note.empty()) fmt::print(stderr, "alerts: {}\n", note);
    const std::vector<std::string> names = receiver_names(config_.receivers);
    for (std::size_t i = 0; i < names.size(); ++i)
        receivers_.push_back(make_receiver(config_.receivers[i], names[i]));
    // A saved queue finds its receiver by name alone. The name includes a number when receivers
    // would share one, so reordering such receivers between two runs can hand a queue to its
    // neighbour.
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
            // Serials are given afresh in queue order. deliver() compares the serial at the front
            // with durable_serial_, which counts serials of this process.
            n.serial = next_serial_++;
            (*it)->queue.push_back(std::move(n));
        }
    }
    added_windows_ = std::move(state.windows);
    silences_ = std::move(state.silences);
    added_depends_ = std::move(state.dependencies);
    // Notices that waited for their group when the process ended go now.
    for (Notification &group : state.waiting_groups) {
        // No deadline is saved with a group, so until keeps its default. The flush below sends the
        // members without a further wait.
        Group &g = groups_[group.kind];
        g.follows = group.follows;
        for (Notification &m : group.members) g.members.push_back(std::move(m));
    }
    // The monitors as they are now: a new name or target shows in the next
    // alert; an alert of a monitor that is gone is resolved.
    std::set<std::string> current;
    const int64_t now = wall_now();
    for (const MonitorInfo &m : monitors) {
        current.insert(m.id);
        // Creates an empty state for a monitor the file does not know, and keeps the counters and
        // open alerts of one it does.
        MonitorAlertState &s = state.monitors[m.id];
        s.subject = {m.id, m.name, m.type_name, m.target};
    }
    for (auto it = state.monitors.begin(); it != state.monitors.end();) {
        if (current.count(it->first) == 0) {
            std::lock_guard lock(mutex_);
            if (it->second.open) dispatch(resolve_deleted(it->second, now));
            if (it->second.certificate.open) dispatch(end_certificate_deleted(it->second, now));
            it = state.monitors.erase(it);
        } else {
            ++it;
        }
    }
    monitors_ = std::move(state.monitors);
    {
        std::lock_guard lock(mutex_);
        // Takes the restored groups and whatever the deletions above have just added to them. It
        // goes before release_held(), so that older notices are queued ahead of the ones that call
        // may open.
        for (auto &[kind, group] : groups_) flush_group(group);
        release_held(now);
        ++generation_;
        // Written directly instead of through persist(): a failure leaves the constructor as an
        // exception before any thread runs. The two marks below then say that everything queued so
        // far is in the file, which lets the delivery threads send it.
        write_alert_state(dir_, snapshot_text());
        written_generation_.store(generation_);
        durable_serial_ = next_serial_ - 1;
    }
    start_threads();
}

// The receiver has no thread yet, which is how start_threads() recognises a new one. It lives
// behind a unique_ptr because its thread keeps a plain pointer to it: the address must stay the
// same while reconfigure() moves receivers between lists.
std::unique_ptr<AlertCenter::Receiver> AlertCenter::make_receiver(const ReceiverConfig &config,
                                                                  std::string name) {
    auto r = std::make_unique<Receiver>();
    r->config = config;
    r->name = std::move(name);
    return r;
}

// Numbers repeats in the order of the configuration: two webhooks with the same origin become
// "webhook X" and "webhook X #2". The names must be unique, as the state file and the metrics both
// tell receivers apart by them.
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
    // Can be called again after a reload, since a thread that is already running is left alone.
    // The re-post thread also stays when the last Alertmanager is removed; it then finds no
    // receiver to post to.
    bool any_alertmanager = false;
    for (auto &r : receivers_) {
        if (!r->thread.joinable()) r->thread = std::thread([this, rp = r.get()] { deliver(*rp); });
        any_alertmanager = any_alertmanager || r->config.kind == ReceiverKind::alertmanager;
    }
    if (any_alertmanager && !repost_thread_.joinable())
        repost_thread_ = std::thread([this] { repost_open_alerts(); });
    if (!group_thread_.joinable()) group_thread_ = std::thread([this] { send_groups(); });
}

// Stops the threads, joins them and saves once more. Notifications still queued go into the file
// and are taken up by the next start.
AlertCenter::~AlertCenter() {
    {
        std::lock_guard lock(mutex_);
        // The flags are set under the lock. A thread is then either before its check of the flag
        // or already waiting, so the notify below cannot fall between the two and be missed.
        stopping_ = true;
        for (auto &r : receivers_) r->stop = true;
        ++generation_;  // the counters as they end, written below
    }
    wake_.notify_all();
    if (repost_thread_.joinable()) repost_thread_.join();
    if (group_thread_.joinable()) group_thread_.join();
    for (auto &r : receivers_)
        if (r->thread.joinable()) r->thread.join();
    // Comes after the joins, when no thread can change a queue any more. persist() writes because
    // the generation was raised above.
    persist();
    curl_global_cleanup();
}

// Feeds one check result into the monitor's alert state, dispatches the notice that may follow,
// and saves if something worth keeping changed. It returns false in one case: a recorded result
// that is_backfill() finds to be old, which changes no counters. A result of a deleted monitor and
// one that fails with an exception both return true.
bool AlertCenter::observe(const std::string &id, const std::string &name, int32_t status, double latency_ms,
                          int64_t now, ResultOrigin origin, const std::string &reason,
                          const std::string &reason_text) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            // A check may still be running when sync() removes its monitor. Without this test the
            // late result would create the monitor's state anew in the line below.
            if (gone_.count(id) != 0) return true;
            MonitorAlertState &s = monitors_[id];
            if (origin == ResultOrigin::recorded && is_backfill(s, now)) return false;
            s.subject.monitor_id = id;
            // The table's name, known from the start or a sync, wins: a
            // check begun before an edit reports the name it began with.
            if (s.subject.name.empty()) s.subject.name = name;
            s.result_reason = reason;
            s.result_reason_text = reason_text;
            // Remembered because observe_result() changes the state in place, and the comparison
            // below needs both sides. With no alert open, failures going from 1 to 2 is saved;
            // with one open, going from 7 to 8 is not.
            const int64_t failures = s.failures, successes = s.successes;
            const bool was_holding = holds_dependents(s), was_flapping = s.flapping;
            const std::size_t flips = s.flips.size();
            // Dependencies, windows and policies name the monitor as the table does.
            const std::string &named = s.subject.name;
            // Worked out before the result is applied: a monitor with a parent down is held, and
            // observe_result() is told so along with the maintenance state.
            const bool held = !parents_down(named).empty();
            const bool was_quiet = s.quiet, quiet = in_maintenance(named, now);
            const std::optional<Notification> n =
                observe_result(s, policy_of(named), status, latency_ms, now, held, quiet);
            // Only the results 0 and 1 count toward what maintenance leaves out of the uptime;
            // other status values are passed over.
            if (quiet && (status == 0 || status == 1)) {
                count_quiet_result(s, status, now);
                ++generation_;  // what the uptime leaves out must survive a crash
            }
            if (was_quiet != s.quiet) ++generation_;
            // dispatch() raises the generation itself, so the counter tests in the else branch are
            // needed only when no notice came out.
            if (n) dispatch(*n);
            // The counters are written when a run of results begins and while
            // it counts toward opening or resolving an alert, not on every
            // result: what a crash must not lose is where a run started and
            // how near its threshold it is.
            else if ((failures > 0) != (s.failures > 0) || (successes > 0) != (s.successes > 0) ||
                     (!s.open && failures != s.failures) || (s.open && successes != s.successes) ||
                     was_flapping != s.flapping || flips != s.flips.size())
                ++generation_;
            // A monitor that stops being down frees the alerts it held back.
            if (was_holding && !holds_dependents(monitors_[id])) release_held(now);
            // Spares a disk write when nothing is unsaved. Otherwise the lock must be given up
            // before persist(), which takes the same non-recursive mutex. A change another thread
            // has not saved yet is written along.
            if (generation_ <= written_generation_.load()) return true;
        }
        persist();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot take a result of {}: {}\n", name, e.what());
    }
    return true;
}

// Takes the expiry time seen by a check, in seconds since the epoch; 0 means there is none to
// judge. The file is written when a notice was dispatched or the expiry time differs from the last
// one seen, so a check that finds the same certificate again costs no write.
void AlertCenter::observe_certificate(const std::string &id, int64_t not_after, int64_t warn_sec,
                                      int64_t now) noexcept {
    if (not_after == 0) return;
    try {
        {
            std::lock_guard lock(mutex_);
            if (gone_.count(id) != 0) return;
            const auto it = monitors_.find(id);
            if (it == monitors_.end()) return;  // observe() has seen every monitor checked
            MonitorAlertState &s = it->second;
            // A copy, because the call below may change the certificate's state in place.
            const CertificateAlert before = s.certificate;
            // The qualified name is needed: inside the class, the plain one finds this member and
            // hides the free function that does the judging.
            if (const std::optional<Notification> n =
                    uptimectl::observe_certificate(s, policy_of(s.subject.name), not_after, warn_sec, now))
                dispatch(*n);
            else if (before.not_after == s.certificate.not_after)
                return;
            ++generation_;
        }
        persist();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot take the certificate of {}: {}\n", id, e.what());
    }
}

// Takes the complete table of monitors: whatever is missing from it counts as deleted, and its
// open alerts are resolved with the reason given for its id, or "deleted". A partial table would
// therefore end the alerts of the monitors left out.
void AlertCenter::sync(const std::vector<MonitorInfo> &table,
                       const std::map<std::string, std::string> &reasons, int64_t now) noexcept {
    try {
        {
            std::lock_guard lock(mutex_);
            std::set<std::string> current;
            for (const MonitorInfo &m : table) {
                current.insert(m.id);
                // Replaces the subject but keeps counters and open alerts, so renaming a monitor
                // does not resolve its alert.
                monitors_[m.id].subject = {m.id, m.name, m.type_name, m.target};
            }
            for (auto it = monitors_.begin(); it != monitors_.end();) {
                if (current.count(it->first) != 0) {
                    ++it;
                    continue;
                }
                const auto reason = reasons.find(it->first);
                const std::string why = reason != reasons.end() ? reason->second : "deleted";
                // Both notices must be dispatched before the erase, as they are made from the
                // state that is about to go.
                if (it->second.open) dispatch(resolve_deleted(it->second, now, why));
                if (it->second.certificate.open) dispatch(end_certificate_deleted(it->second, now, why));
                // Kept so that observe() and observe_certificate() turn away results of checks
                // that were still under way.
                gone_.insert(it->first);
                // Added dependencies are stored by name. Left in place, they would apply to a
                // later monitor that is given the same name.
                added_depends_.erase(it->second.subject.name);
                it = monitors_.erase(it);
            }
            // A deleted parent no longer counts as down, so monitors it held back may now open
            // their alerts.
            release_held(now);
            ++generation_;
        }
        persist();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot take the changed monitors: {}\n", e.what());
    }
}

// An own policy replaces the common one as a whole; values are not mixed here. The reference
// points into config_ and is good only while mutex_ is held, since reconfigure() replaces that
// object.
const AlertPolicy &AlertCenter::policy_of(const std::string &name) const {
    const auto own = config_.policy_by_name.find(name);
    return own != config_.policy_by_name.end() ? own->second : config_.policy;
}

// Swaps the settings while the threads run and returns lines describing the changes. Each new
// receiver entry is matched by kind and URL: with equal headers the old receiver goes on as it is,
// with other headers a new one inherits its queue, and without a match it starts with the open
// alerts. Old receivers left over are removed. Threads are joined and started after the lock is
// released.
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
            // Receivers already taken leave a null pointer behind in receivers_. Skipping those
            // lets two entries with the same URL each find a receiver of their own.
            const auto same_url = std::find_if(receivers_.begin(), receivers_.end(), [&](const auto &r) {
                return r != nullptr && r->config.kind == rc.kind && r->config.url == rc.url;
            });
            // The running thread, the queue and the retry time all stay. The name is still set
            // anew, because its number can change when other receivers come or go.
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
                // Moving the counters along with the queue keeps the metrics from starting over at
                // zero for a mere change of headers.
                r->queue = std::move((*same_url)->queue);
                r->results = std::move((*same_url)->results);
                (*same_url)->stop = true;
                ended.push_back(std::move(*same_url));
            } else {
                std::size_t open = 0;
                for (const auto &[id, state] : monitors_) {
                    for (Notification n : open_notices(state, now)) {
                        // These serials lie above durable_serial_, so the new receiver's thread
                        // sends nothing until the persist() at the end of this method has run.
                        n.serial = next_serial_++;
                        enqueue(*r, std::move(n));
                        ++open;
                    }
                }
                lines.push_back(open == 0 ? fmt::format("receiver {} added", names[i])
                                          : fmt::format("receiver {} added; it gets the {} open alert(s)",
                                                        names[i], open));
            }
            kept.push_back(std::move(r));
        }
        // What was not moved out above matches nothing in the new settings. Its queue goes with
        // it, hence the count in the line.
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
        // The notes on overridden settings are added when something else changed or when they
        // differ themselves, so a reload without any change returns no lines.
        if (!lines.empty() || next.overridden != config_.overridden)
            lines.insert(lines.end(), next.overridden.begin(), next.overridden.end());
        // Comes after the comparison and the queueing, which still use the old settings, and
        // before release_held(), which must judge by the new dependencies, windows and policies
        // and dispatch to the new receivers.
        config_ = std::move(next);
        release_held(now);
        ++generation_;
        wake_.notify_all();
    }
    // The lock must be free here: a delivery thread needs it to come back from its post and see
    // the stop flag, so joining under the lock would hang.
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
    // The monitor's name and the reason are escaped because they are free text on its way to a
    // terminal. Groups get no line of their own; their members were logged one by one when they
    // were dispatched.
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
        case NoticeKind::flapping:
            return fmt::format("alerts: {} {} is flapping, now {}\n", n.event_id, name, n.state);
        case NoticeKind::steady:
            return fmt::format("alerts: {} {} is steady, now {}{}\n", n.event_id, name, n.state,
                               n.alert_open ? ", alert open" : "");
        case NoticeKind::certificate_expiring:
        case NoticeKind::certificate_reminder:
            return fmt::format("alerts: {} {} for {}: certificate expires {}\n", n.event_id,
                               n.kind == NoticeKind::certificate_expiring ? "opened" : "reminds", name,
                               rfc3339_utc(n.cert_not_after));
        case NoticeKind::certificate_resolved:
            return fmt::format("alerts: {} resolved for {}: {}, certificate expires {}\n", n.event_id, name,
                               escape_for_terminal(n.reason), rfc3339_utc(n.cert_not_after));
    }
    return {};
}

}  // namespace

// Sends one notice on its way to each receiver that should have it. The caller holds mutex_ and
// must call persist() after releasing it: the copies queued here wait in deliver() until their
// serials are durable. send_resolved = false keeps resolve notices from webhooks and Slack, but
// not from Alertmanager, which would otherwise go on showing the alert.
void AlertCenter::dispatch(const Notification &n) {
    fmt::print(stderr, "{}", notice_log_line(n));
    const bool send_resolved = policy_of(n.subject.name).send_resolved;
    const bool to_webhooks =
        (n.kind != NoticeKind::resolved && n.kind != NoticeKind::certificate_resolved) || send_resolved;
    // join_group() changes the groups, so it runs only for a notice that webhooks are to get. When
    // it takes the notice, flush_group() queues it later and the loop below serves Alertmanager
    // alone.
    const bool grouped = to_webhooks && join_group(n);
    for (auto &r : receivers_) {
        const bool to_alertmanager = r->config.kind == ReceiverKind::alertmanager;
        if (to_alertmanager) {
            // Alertmanager repeats and resolves by itself; it gets every state
            // change of an alert, and nothing of flapping but how it ends.
            if (n.kind == NoticeKind::reminder || n.kind == NoticeKind::certificate_reminder ||
                n.kind == NoticeKind::flapping)
                continue;
            // Steadiness that neither leaves an alert open nor closes one changes nothing
            // Alertmanager knows of.
            if (n.kind == NoticeKind::steady && !n.alert_open && !n.closes_alert) continue;
        } else if (!to_webhooks || grouped) {
            continue;
        }
        Notification copy = n;
        // Each receiver's copy has a serial of its own, given in queueing order, by which
        // deliver() finds it again after a post.
        copy.serial = next_serial_++;
        enqueue(*r, std::move(copy));
    }
    ++generation_;
    wake_.notify_all();
}

// Returns true when the notice was put into a group to wait, and false when the caller is to queue
// it now. Opening and resolving notices are collected in separate groups.
bool AlertCenter::join_group(const Notification &n) {
    // A receiver hears of one monitor in order: what waits of it goes first.
    for (auto &[kind, waiting] : groups_)
        if (std::any_of(waiting.members.begin(), waiting.members.end(),
                        [&](const Notification &m) { return m.subject.monitor_id == n.subject.monitor_id; }))
            flush_group(waiting);
    // A wait of 0 turns grouping off. Reminders, flapping and certificate notices go out singly,
    // but have by now pushed out anything still waiting for their monitor.
    if (config_.group_wait_sec <= 0 || (n.kind != NoticeKind::opened && n.kind != NoticeKind::resolved))
        return false;
    Group &g = groups_[n.kind];
    // With a wait of 30 s, an alert at second 0 goes at once; those at 10 and 20 join and leave
    // together at 30; one at 35 again goes at once. The test for members covers the moment after
    // the deadline when the group thread has not flushed yet.
    if (!g.members.empty() || Clock::now() < g.until) {
        g.members.push_back(n);
        return true;
    }
    // The first goes at once and opens the wait for the ones after it.
    g.follows = n.event_id;
    g.until = Clock::now() + std::chrono::seconds(config_.group_wait_sec);
    return false;
}

// Queues the waiting members for every receiver but Alertmanager, which got each of them from
// dispatch(). A single member goes as the plain notice it is; two or more become one notice that
// carries them. The deadline is not touched: after an early flush, later notices still wait for
// it.
void AlertCenter::flush_group(Group &g) {
    if (g.members.empty()) return;
    Notification n;
    if (g.members.size() == 1) {
        n = std::move(g.members.front());
    } else {
        n.kind = g.members.front().kind;
        n.follows = g.follows;
        n.time = g.members.back().time;
        // Made from the first member's id and the count, so three members starting with "x" give
        // "group.x.3".
        n.event_id = fmt::format("group.{}.{}", g.members.front().event_id, g.members.size());
        n.members = std::move(g.members);
    }
    // Needed in both branches: after the single case a moved-from element is still in the list,
    // and a moved-from vector is not promised to be empty.
    g.members.clear();
    for (auto &r : receivers_) {
        if (r->config.kind == ReceiverKind::alertmanager) continue;
        Notification copy = n;
        copy.serial = next_serial_++;
        enqueue(*r, std::move(copy));
    }
    ++generation_;
    wake_.notify_all();
}

// The group thread also does the timed work of maintenance: each round flushes the groups that are
// due, ends quiet periods, brings Alertmanager's silences in line, and then sleeps until the
// nearest deadline or a notify. It starts the round over after saving, because the lock was
// released meanwhile.
void AlertCenter::send_groups() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        Clock::time_point next = Clock::time_point::max();
        bool sent = false;
        for (auto &[kind, g] : groups_) {
            if (g.members.empty()) continue;
            if (Clock::now() >= g.until) {
                flush_group(g);
                sent = true;
            } else {
                next = std::min(next, g.until);
            }
        }
        // Read after the flushes and before the steps below, so the comparison further down shows
        // whether those steps, or another thread while the lock was released, changed anything.
        const uint64_t generation = generation_;
        const int64_t wall = wall_now();
        // wall counts whole seconds, and the extra 100 ms makes the wake-up fall clearly after the
        // end. With 10 seconds left the thread sleeps 10.1 at most. An end already past gives 0,
        // not a negative wait.
        if (const std::optional<int64_t> end = end_quiet(wall))
            next = std::min(next, Clock::now() + std::chrono::seconds(std::max<int64_t>(*end - wall, 0)) +
                                      std::chrono::milliseconds(100));
        sync_silences(lock, wall);
        // sync_silences() may have released the lock for its requests, and the destructor can have
        // set the flag in that time.
        if (stopping_) break;
        // A window to come gets its silence when it begins: an added one to
        // the second, a recurring one within half a minute.
        if (!config_.maintenance.empty() || !added_windows_.empty())
            next = std::min(next, Clock::now() + std::chrono::seconds(30));
        // Windows without a zone have a fixed start to wait for; those with one are covered by the
        // half-minute round above.
        for (const auto *list : {&config_.maintenance, &added_windows_})
            for (const MaintenanceWindow &w : *list)
                if (w.zone.empty() && w.start > wall)
                    next = std::min(next, Clock::now() + std::chrono::seconds(w.start - wall));
        // Besides saving, this catches a notify that came while sync_silences() had released the
        // lock: whoever adds a window or reloads raises the generation first, so the round is
        // repeated instead of slept through.
        if (sent || generation != generation_) {
            lock.unlock();
            persist();
            lock.lock();
            continue;
        }
        // Without a deadline a plain wait is used, since time_point::max() may overflow when a
        // library converts it for a timed wait.
        if (next == Clock::time_point::max())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, next);
    }
}

// The monitors file's list replaces the added one entirely. A null pointer means that no list is
// set for this name; otherwise the pointer leads into one of the maps and is good only while
// mutex_ is held.
const std::vector<std::string> *AlertCenter::parents_of(const std::string &name) const {
    // The monitors file's word wins over one given with add.
    if (const auto it = config_.depends_by_name.find(name); it != config_.depends_by_name.end())
        return &it->second;
    if (const auto it = added_depends_.find(name); it != added_depends_.end()) return &it->second;
    return nullptr;
}

// Replaces a list added earlier for the same name. It is kept even when the monitors file has its
// own list, which then hides it.
void AlertCenter::add_dependencies(const std::string &name, std::vector<std::string> parents) {
    {
        std::lock_guard lock(mutex_);
        added_depends_[name] = std::move(parents);
        ++generation_;
    }
    persist();
}

// Lists the parents that hold this monitor's alert back at present, in the order they were given.
// A parent name that no monitor bears counts as not down. Names need not be unique, so the break
// lists a parent once even if several monitors of that name are down.
std::vector<std::string> AlertCenter::parents_down(const std::string &name) const {
    std::vector<std::string> down;
    const std::vector<std::string> *parents = parents_of(name);
    if (parents == nullptr) return down;
    for (const std::string &parent : *parents)
        for (const auto &[id, s] : monitors_)
            if (s.subject.name == parent && holds_dependents(s)) {
                down.push_back(parent);
                break;
            }
    return down;
}

// Gives held monitors another look after something that may have freed them: a parent recovered or
// was deleted, a window ended, or the settings changed. The caller holds mutex_. Dispatching
// inside the loop is fine because it changes queues and groups, not monitors_.
void AlertCenter::release_held(int64_t now) {
    for (auto &[id, s] : monitors_) {
        // A monitor in maintenance is judged when its window ends.
        if (s.open || parents_of(s.subject.name) == nullptr || in_maintenance(s.subject.name, now)) continue;
        if (!parents_down(s.subject.name).empty()) continue;
        if (std::optional<Notification> n = open_if_due(s, policy_of(s.subject.name), now)) dispatch(*n);
    }
}

void AlertCenter::enqueue(Receiver &r, Notification n) {
    // A newer word on the same alert makes a queued one moot: for
    // Alertmanager any older post of that alert, for a webhook a reminder.
    const bool to_alertmanager = r.config.kind == ReceiverKind::alertmanager;
    for (auto it = r.queue.begin(); it != r.queue.end();) {
        // The third condition keeps the two kinds of alert apart: a certificate notice does not
        // displace one about the same monitor being down, even if their numbers are equal.
        const bool same_alert = it->subject.monitor_id == n.subject.monitor_id &&
                                it->alert_number == n.alert_number &&
                                is_certificate_notice(it->kind) == is_certificate_notice(n.kind);
        const bool reminder =
            it->kind == NoticeKind::reminder || it->kind == NoticeKind::certificate_reminder;
        // Opening notices displace nothing. When a resolve arrives, a queued reminder of that
        // alert goes from a webhook's queue while its opening notice stays; from Alertmanager's
        // queue both would go. The erased entry may be the one being sent, which is why deliver()
        // looks it up again.
        if (same_alert && (to_alertmanager || reminder) && n.kind != NoticeKind::opened &&
            n.kind != NoticeKind::certificate_expiring) {
            ++r.results["superseded"];
            it = r.queue.erase(it);
        } else {
            ++it;
        }
    }
    // A limit of 0 is treated as 1, so the newest notice always finds room. With a limit of 2 and
    // a, b queued, c pushes out a.
    if (r.queue.size() >= std::max<std::size_t>(config_.queue_limit, 1)) {
        ++r.results["dropped"];
        fmt::print(stderr, "alerts: {}: queue full; dropped {} of {}\n", r.name, r.queue.front().event_id,
                   escape_for_terminal(r.queue.front().subject.name));
        r.queue.pop_front();
    }
    r.queue.push_back(std::move(n));
}

// The thread of one receiver. It sends the front of the queue, one post at a time and in order,
// with the lock released during the post. An entry leaves the queue only after it was delivered or
// refused, so a crash in between sends it again at the next start instead of losing it.
void AlertCenter::deliver(Receiver &r) {
    // r.config is read here and during the post without the lock, so it must not change while the
    // thread lives.
    const std::string url =
        r.config.kind == ReceiverKind::alertmanager ? alertmanager_url(r.config.url) : r.config.url;
    std::unique_lock lock(mutex_);
    while (!r.stop) {
        // Only what the state file holds goes out: a crash after a send must
        // leave the file knowing of the alert, so that its resolve follows.
        if (r.queue.empty() || r.queue.front().serial > durable_serial_) {
            // persist() notifies once it has raised durable_serial_, which ends this wait for an
            // entry that was queued but not yet saved.
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < r.retry_at) {
            wake_.wait_until(lock, r.retry_at);
            continue;
        }
        // A copy, since other threads may add to, shorten or take over the queue while the lock is
        // released.
        const Notification n = r.queue.front();
        // A reload may change these while the body is made.
        const AlertContext context = config_.context;
        // Three re-post intervals: with repost_sec at 60 the body is made with a hold of 180
        // seconds, so one late or failed re-post does not let the alert run out.
        const int64_t hold_sec = 3 * config_.repost_sec;
        // Tells drain() that a post is under way, even if its entry has meanwhile been removed
        // from the queue.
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
        // A post that fails while stopping is not counted and sets no retry time. One that was
        // delivered or refused goes on below, so that its entry is removed.
        if (r.stop && result.outcome == PostOutcome::failed) break;  // stays queued for the next start
        // Found by serial and not taken from the front: during the post the entry may have been
        // superseded, dropped for room, or moved to the receiver that replaced this one.
        const auto sent = std::find_if(r.queue.begin(), r.queue.end(),
                                       [&](const Notification &q) { return q.serial == n.serial; });
        if (result.outcome == PostOutcome::failed) {
            ++r.results["failed"];
            ++r.attempts;
            // Uses the generator shared by all delivery threads, so it has to run under the lock.
            // attempts was just raised: the first failure waits about backoff_first_ms.
            const std::chrono::milliseconds wait = backoff_delay(config_, r.attempts, random_);
            // Holds up the whole queue, not just this entry, which keeps the notices of a monitor
            // in order.
            r.retry_at = Clock::now() + wait;
            fmt::print(stderr, "alerts: {}: sending {} of {} failed ({}); trying again in {:.1f}s\n", r.name,
                       n.event_id, escape_for_terminal(n.subject.name), result.error,
                       static_cast<double>(wait.count()) / 1000.0);
            wake_.notify_all();  // drain() waits on it
        } else {
            // A refused notice is removed like a delivered one. Trying it again would block
            // everything queued behind it.
            if (result.outcome == PostOutcome::rejected) {
                ++r.results["rejected"];
                fmt::print(stderr, "alerts: {}: {} of {} was refused ({}); not sent again\n", r.name,
                           n.event_id, escape_for_terminal(n.subject.name), result.error);
            } else {
                ++r.results["delivered"];
                if (r.attempts > 0) fmt::print(stderr, "alerts: {}: delivering again\n", r.name);
            }
            r.attempts = 0;
            // The default time point lies in the past, so the next entry is sent without delay.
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

// Alertmanager lets an alert lapse unless it is told of it again, so each open alert is queued
// anew every repost_sec. The first round runs as soon as the thread starts.
void AlertCenter::repost_open_alerts() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const int64_t now = wall_now();
        bool any = false;
        for (auto &[id, s] : monitors_) {
            for (Notification n : open_notices(s, now)) {
                for (auto &r : receivers_) {
                    if (r->config.kind != ReceiverKind::alertmanager) continue;
                    // An undelivered post of this alert says the same and stays.
                    const bool queued =
                        std::any_of(r->queue.begin(), r->queue.end(), [&](const Notification &q) {
                            return q.subject.monitor_id == id && q.alert_number == n.alert_number &&
                                   is_certificate_notice(q.kind) == is_certificate_notice(n.kind);
                        });
                    if (queued) continue;
                    // Each receiver's copy gets a new serial; enqueue() takes the notice by value,
                    // so n can be reused for the next one.
                    n.serial = next_serial_++;
                    enqueue(*r, n);
                    any = true;
                }
            }
        }
        // The new entries have to reach the file before deliver() may send them. Raising the
        // generation makes persist() write instead of merely moving the durable mark.
        if (any) {
            ++generation_;
            lock.unlock();
            persist();
            lock.lock();
        }
        // The predicate keeps the thread asleep through the many notifies meant for others; only
        // stopping ends the wait early. At least one second passes even if the interval is 0.
        wake_.wait_for(lock, std::chrono::seconds(std::max<int64_t>(config_.repost_sec, 1)),
                       [this] { return stopping_.load(); });
    }
}

// Waits until each receiver has either emptied its queue or failed and begun to wait for a retry,
// but no longer than limit. A receiver in its retry wait counts as done, since an endpoint that is
// down would otherwise use up the whole time. What is left stays queued.
void AlertCenter::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Nothing more is coming to join a group: what waits goes now.
    bool flushed = false;
    for (auto &[kind, group] : groups_) {
        // Looked at before the flush, which empties the group. The flushed entries need the
        // persist() below, or deliver() would not touch them.
        flushed = flushed || !group.members.empty();
        flush_group(group);
    }
    if (flushed) {
        lock.unlock();
        persist();
        lock.lock();
    }
    wake_.wait_for(lock, limit, [this] {
        return std::all_of(receivers_.begin(), receivers_.end(), [](const auto &r) {
            return r->queue.empty() || (!r->busy && Clock::now() < r->retry_at);
        });
    });
}

// Gathers everything that must survive a restart; the constructor reads the same parts back. The
// caller holds mutex_, so the text shows one moment and not a mix of two.
std::string AlertCenter::snapshot_text() {
    AlertStateFile state;
    state.monitors = monitors_;
    for (const auto &r : receivers_)
        state.pending[r->name] = std::vector<Notification>(r->queue.begin(), r->queue.end());
    for (const auto &[kind, g] : groups_) {
        // Empty groups are left out. A group's deadline is not saved, as the members are sent at
        // once after a restart.
        if (g.members.empty()) continue;
        Notification waiting;
        waiting.kind = kind;
        waiting.follows = g.follows;
        waiting.members = g.members;
        state.waiting_groups.push_back(std::move(waiting));
    }
    state.windows = added_windows_;
    state.silences = silences_;
    state.dependencies = added_depends_;
    return alert_state_text(state);
}

// Saves the state if it changed and then lets deliver() send what the file holds. It must be
// called without mutex_. The text is made under mutex_ but written under file_mutex_ alone, so a
// slow disk does not hold up checks.
void AlertCenter::persist() noexcept {
    try {
        std::string text;
        uint64_t generation = 0, serial = 0;
        {
            std::lock_guard lock(mutex_);
            text = snapshot_text();
            generation = generation_;
            // Every serial given so far belongs to an entry in this text, or to one already gone
            // from its queue.
            serial = next_serial_ - 1;
        }
        {
            std::lock_guard lock(file_mutex_);
            // Two threads may make texts of generations 7 and 8 and arrive here in the other
            // order. The older text is then skipped instead of overwriting the newer one.
            if (generation > written_generation_.load()) {
                try {
                    write_alert_state(dir_, text);
                } catch (const Failure &e) {
                    // Sending without the file beats not sending at all.
                    fmt::print(stderr, "alerts: cannot save the alert state: {}\n", e.what());
                }
                // Set after a failed write too: the same text is not tried again, but the next
                // change brings a new attempt.
                written_generation_.store(generation);
            }
        }
        {
            std::lock_guard lock(mutex_);
            // The maximum, because threads can get here out of order and the mark must not move
            // back.
            durable_serial_ = std::max(durable_serial_, serial);
        }
        wake_.notify_all();
    } catch (const std::exception &e) {
        fmt::print(stderr, "alerts: cannot save the alert state: {}\n", e.what());
    }
}

std::string AlertCenter::metrics_text() const {
    // Called before the lock is taken, since it locks the same mutex itself and reads files.
    std::string out = uptime_metrics();
    std::lock_guard lock(mutex_);
    // Counts down alerts; an open certificate warning is not included.
    const auto open =
        std::count_if(monitors_.begin(), monitors_.end(), [](const auto &m) { return m.second.open; });
    out += "# HELP uptime_alerts_open Alerts open now.\n# TYPE uptime_alerts_open gauge\n";
    out += fmt::format("uptime_alerts_open {}\n", open);
    out +=
        "# HELP uptime_monitor_flapping 1 while the monitor changes status too often to alert on each "
        "change.\n# TYPE uptime_monitor_flapping gauge\n";
    for (const auto &[id, s] : monitors_)
        out += fmt::format(R"(uptime_monitor_flapping{{id="{}",name="{}",type="{}",target="{}"}} {})"
                           "\n",
                           label_value(id), label_value(s.subject.name), label_value(s.subject.type_name),
                           label_value(s.subject.target), s.flapping ? 1 : 0);
    out +=
        "# HELP uptime_notifications_total Alert notifications by receiver and result of the attempt.\n"
        "# TYPE uptime_notifications_total counter\n";
    // Goes through a fixed list of results so that each counter is present from the start, with 0
    // where nothing has happened yet.
    for (const auto &r : receivers_)
        for (const char *result : {"delivered", "failed", "rejected", "dropped", "superseded"}) {
            const auto it = r->results.find(result);
            out += fmt::format("uptime_notifications_total{{receiver=\"{}\",result=\"{}\"}} {}\n", r->name,
                               result, it == r->results.end() ? 0 : it->second);
        }
    return out;
}

namespace {

// Alertmanager's regular expression for exactly these names.
std::string names_pattern(const std::vector<std::string> &names) {
    // The names "web.1" and "db" give web\.1|db. Without the backslash the dot would match any
    // character and silence "webx1" as well. Alertmanager anchors such expressions at both ends,
    // so "db" does not match "db2".
    std::string out;
    for (const std::string &name : names) {
        if (!out.empty()) out += '|';
        for (const char c : name) {
            if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    return out;
}

// The labels a window's silences match: `name`, which the hub's quorum
// rules give their alerts too, and its older alias `monitor`. Matchers of
// one silence must all match, so each label gets a silence of its own.
constexpr std::array<std::string_view, 2> SILENCED_LABELS{"name", "monitor"};

// The silence starts now and not at the window's start, as it is made once the window is running.
// A window for all monitors matches ".+", that is, any alert whose label is not empty.
std::string silence_body(const MaintenanceWindow &w, std::string_view label, int64_t now, int64_t end) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_val *matchers = yyjson_mut_arr(d);
    yyjson_mut_val *m = yyjson_mut_arr_add_obj(d, matchers);
    json_add_text(d, m, "name", std::string(label));
    json_add_text(d, m, "value", w.all ? std::string(".+") : names_pattern(w.monitors));
    yyjson_mut_obj_add_bool(d, m, "isRegex", true);
    yyjson_mut_obj_add_bool(d, m, "isEqual", true);
    yyjson_mut_obj_add_val(d, root, "matchers", matchers);
    json_add_text(d, root, "startsAt", rfc3339_utc(now));
    json_add_text(d, root, "endsAt", rfc3339_utc(end));
    json_add_text(d, root, "createdBy", "uptimectl");
    json_add_text(d, root, "comment",
                  fmt::format("maintenance window {} ({}){}{}", w.id, window_text(w),
                              w.reason.empty() ? "" : ": ", w.reason));
    std::optional<std::string> text = ue::json_text(d, YYJSON_WRITE_NOFLAG);
    if (!text) throw std::bad_alloc();
    return std::move(*text);
}

// An answer that is not JSON, has no such member or holds no string there gives an empty id, which
// sync_silences() treats as a failed request.
std::string silence_id_of(const std::string &answer) {
    ue::YyjsonDoc doc(yyjson_read(answer.data(), answer.size(), 0));
    yyjson_val *id = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "silenceID") : nullptr;
    return yyjson_is_str(id) ? std::string(yyjson_get_str(id)) : std::string();
}

std::string base_url(const std::string &url) {
    std::string out = url;
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

// Makes the silences that running windows call for and removes those no longer wanted. It is
// entered and left with the lock held, but releases it during the requests, so the caller must not
// rely on earlier reads of shared state. Replacing silences_ at the end loses nothing, because
// after construction no other method changes that list.
void AlertCenter::sync_silences(std::unique_lock<std::mutex> &lock, int64_t now) {
    struct Make {
        AlertSilence silence;
        std::vector<std::string> headers;
        std::string body;
    };
    std::vector<Make> make;
    std::vector<std::pair<AlertSilence, std::vector<std::string>>> remove;
    std::vector<AlertSilence> kept;
    std::set<std::pair<std::string, std::string>> wanted;  // key, receiver
    for (const auto &r : receivers_) {
        if (r->config.kind != ReceiverKind::alertmanager) continue;
        for (const auto *list : {&config_.maintenance, &added_windows_})
            for (const MaintenanceWindow &w : *list) {
                // Has a value only while the window is running; one yet to begin gets no silence
                // here.
                const std::optional<int64_t> end = window_end(w, now);
                if (!end) continue;
                for (const std::string_view label : SILENCED_LABELS) {
                    // Holds all that makes a silence distinct, the end included. An edited window,
                    // or the next run of a recurring one, gets a new key: the old silence is no
                    // longer wanted and a new one is made.
                    const std::string key =
                        fmt::format("{}|{}|{}|{}", label,
                                    w.all ? std::string("*") : fmt::format("{}", fmt::join(w.monitors, ",")),
                                    window_text(w), *end);
                    wanted.insert({key, r->config.url});
                    const bool made = std::any_of(
                        silences_.begin(), silences_.end(),
                        [&](const AlertSilence &s) { return s.key == key && s.receiver == r->config.url; });
                    if (!made)
                        make.push_back({{key, r->config.url, "", *end},
                                        r->config.headers,
                                        silence_body(w, label, now, *end)});
                }
            }
    }
    for (const AlertSilence &s : silences_) {
        if (wanted.count({s.key, s.receiver}) != 0) {
            kept.push_back(s);
            continue;
        }
        // Alertmanager ends a silence by itself at its end time, so no request is needed to remove
        // it.
        if (s.end <= now) continue;  // over by itself
        // Taken from the present settings. If no Alertmanager with this URL is left, the request
        // goes out without extra headers.
        std::vector<std::string> headers;
        for (const auto &r : receivers_)
            if (r->config.kind == ReceiverKind::alertmanager && r->config.url == s.receiver)
                headers = r->config.headers;
        remove.emplace_back(s, std::move(headers));
    }
    if (make.empty() && remove.empty()) return;
    // Results of checks wait for this mutex and must not wait for a remote server. The work below
    // uses only the copies made above.
    lock.unlock();
    std::vector<AlertSilence> made, failed_removals;
    for (Make &m : make) {
        std::string answer;
        const PostResult result = http_send_json("POST", base_url(m.silence.receiver) + "/api/v2/silences",
                                                 m.headers, m.body, stopping_, &answer);
        // The id is needed to delete the silence later, so an answer without one does not count as
        // made. The key then stays missing from silences_, and the next pass tries again.
        m.silence.id = silence_id_of(answer);
        if (result.outcome == PostOutcome::delivered && !m.silence.id.empty())
            made.push_back(m.silence);
        else
            fmt::print(stderr,
                       "alerts: alertmanager {}: cannot make the silence of a maintenance window ({}); "
                       "trying again\n",
                       url_origin(m.silence.receiver), result.error.empty() ? "no silence id" : result.error);
    }
    for (const auto &[s, headers] : remove) {
        const PostResult result = http_send_json("DELETE", base_url(s.receiver) + "/api/v2/silence/" + s.id,
                                                 headers, "", stopping_, nullptr);
        // A silence Alertmanager no longer knows is gone as well.
        if (result.outcome == PostOutcome::failed) {
            fmt::print(stderr, "alerts: alertmanager {}: cannot remove silence {} ({}); trying again\n",
                       url_origin(s.receiver), s.id, result.error);
            failed_removals.push_back(s);
        }
    }
    lock.lock();
    // Only a change is written: a failed call waits for the next pass.
    const bool changed = !made.empty() || failed_removals.size() != remove.size();
    kept.insert(kept.end(), made.begin(), made.end());
    // Silences that could not be removed stay on the list, which is what makes the next pass try
    // them again.
    kept.insert(kept.end(), failed_removals.begin(), failed_removals.end());
    silences_ = std::move(kept);
    if (changed) ++generation_;
}

// Gives the uptime by monitor id, for monitors that have had results in maintenance and for which
// a ratio can be worked out; others are absent. It locks mutex_ itself, so callers must not hold
// it.
std::map<std::string, double> AlertCenter::uptimes_without_maintenance() const {
    std::vector<std::pair<std::string, std::vector<MonitorAlertState::QuietDay>>> quiet;
    {
        std::lock_guard lock(mutex_);
        for (const auto &[id, s] : monitors_)
            if (!s.quiet_days.empty()) quiet.emplace_back(id, s.quiet_days);
    }
    // The files are read without the lock: a check waits for no disk.
    std::map<std::string, double> out;
    // The day counted from the epoch in UTC: second 1700000000 falls on day 19675.
    const int64_t today = wall_now() / 86400;
    for (const auto &[id, days] : quiet)
        if (const std::optional<double> ratio =
                uptime_leaving_out(read_heartbeat_file(heartbeat_file_path(dir_, id)).days, days, today))
            out[id] = *ratio;
    return out;
}

std::string AlertCenter::uptime_metrics() const {
    // Has to come before the lock below, which this call takes for itself.
    const std::map<std::string, double> ratios = uptimes_without_maintenance();
    std::string out =
        "# HELP uptime_monitor_uptime_90d_without_maintenance_ratio Uptime of the last 90 days with the "
        "results "
        "taken in maintenance windows left out.\n"
        "# TYPE uptime_monitor_uptime_90d_without_maintenance_ratio gauge\n";
    std::lock_guard lock(mutex_);
    for (const auto &[id, ratio] : ratios) {
        const auto it = monitors_.find(id);
        // The monitor may have been deleted between the two times the lock was held.
        if (it == monitors_.end()) continue;
        const AlertSubject &m = it->second.subject;
        out += fmt::format(
            R"(uptime_monitor_uptime_90d_without_maintenance_ratio{{id="{}",name="{}",type="{}",target="{}"}} {})"
            "\n",
            label_value(id), label_value(m.name), label_value(m.type_name), label_value(m.target), ratio);
    }
    return out;
}

// True if any window from the monitors file or added at run time covers this name now. The caller
// holds mutex_.
bool AlertCenter::in_maintenance(const std::string &name, int64_t now) const {
    for (const auto *list : {&config_.maintenance, &added_windows_})
        for (const MaintenanceWindow &w : *list)
            if (window_covers(w, name, now)) return true;
    return false;
}

// Drops added windows that are over, judges the monitors whose maintenance has ended, and returns
// the nearest end among the windows still running, or nothing if none is. The caller holds mutex_
// and saves afterwards.
std::optional<int64_t> AlertCenter::end_quiet(int64_t now) {
    const std::size_t before = added_windows_.size();
    // The end itself is outside the window: one that ends at 1000 is gone when now is 1000.
    std::erase_if(added_windows_, [&](const MaintenanceWindow &w) { return w.end <= now; });
    if (added_windows_.size() != before) ++generation_;
    bool judged = false;
    for (auto &[id, s] : monitors_) {
        // quiet still stands from the last result taken in a window. If a second window covers the
        // monitor, it stays quiet until that one ends too.
        if (!s.quiet || in_maintenance(s.subject.name, now)) continue;
        const bool held = !parents_down(s.subject.name).empty();
        if (std::optional<Notification> n = judge_after_quiet(s, policy_of(s.subject.name), now, held))
            dispatch(*n);
        ++generation_;
        judged = true;
    }
    // A parent that resolved at the end frees what it held.
    if (judged) release_held(now);
    // value_or makes the first end compare with itself, so the smallest of those found remains.
    std::optional<int64_t> next;
    for (const auto *list : {&config_.maintenance, &added_windows_})
        for (const MaintenanceWindow &w : *list)
            if (const std::optional<int64_t> end = window_end(w, now))
                next = std::min(next.value_or(*end), *end);
    // A window yet to start quiets monitors from their first result in it.
    return next;
}

// The notify wakes the group thread, which makes the silences if the window has already begun and
// otherwise works out its new wake-up time.
void AlertCenter::add_window(MaintenanceWindow window) {
    {
        std::lock_guard lock(mutex_);
        added_windows_.push_back(std::move(window));
        ++generation_;
    }
    wake_.notify_all();
    persist();
}

// Ends a window added at run time. An id that is unknown, or that belongs to a window of the
// monitors file, returns false and changes nothing.
bool AlertCenter::end_window(const std::string &id) {
    {
        std::lock_guard lock(mutex_);
        const auto it = std::find_if(added_windows_.begin(), added_windows_.end(),
                                     [&](const MaintenanceWindow &w) { return w.id == id; });
        if (it == added_windows_.end()) return false;
        added_windows_.erase(it);
        // Judges the monitors right away instead of leaving it to the group thread, so their
        // notices are queued before this method saves. The notify then has that thread remove the
        // window's silences.
        end_quiet(wall_now());
        ++generation_;
    }
    wake_.notify_all();
    persist();
    return true;
}

// Returns copies, the monitors file's windows first, so the caller can use them without the lock.
std::vector<MaintenanceWindow> AlertCenter::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<MaintenanceWindow> out = config_.maintenance;
    out.insert(out.end(), added_windows_.begin(), added_windows_.end());
    return out;
}

std::map<std::string, std::vector<std::string>> AlertCenter::dependencies() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::string>> out = config_.depends_by_name;
    out.insert(added_depends_.begin(), added_depends_.end());  // the file's stay
    return out;
}

AlertCenter::Followed AlertCenter::followed() const {
    std::lock_guard lock(mutex_);
    return {config_.policy, config_.policy_by_name, config_.group_wait_sec};
}

// Builds the JSON of what the alert center knows of each monitor, keyed by id, and of the windows
// running now. The uptimes are worked out before the lock is taken, because that step locks and
// reads files on its own.
std::string AlertCenter::notes_json() const {
    const std::map<std::string, double> uptimes = uptimes_without_maintenance();
    std::lock_guard lock(mutex_);
    const int64_t now = wall_now();
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    // The names are copied into the document. They have to be, as some callers pass a temporary
    // list that is gone before the text is written.
    auto names_of = [&](const std::vector<std::string> &names) {
        yyjson_mut_val *list = yyjson_mut_arr(d);
        for (const std::string &name : names)
            yyjson_mut_arr_append(list, yyjson_mut_strncpy(d, name.data(), name.size()));
        return list;
    };
    yyjson_mut_val *monitors = yyjson_mut_obj(d);
    for (const auto &[id, s] : monitors_) {
        yyjson_mut_val *o = yyjson_mut_obj(d);
        const std::vector<std::string> *parents = parents_of(s.subject.name);
        yyjson_mut_obj_add_val(d, o, "depends_on",
                               names_of(parents != nullptr ? *parents : std::vector<std::string>{}));
        yyjson_mut_obj_add_val(d, o, "held_by", names_of(parents_down(s.subject.name)));
        yyjson_mut_obj_add_bool(d, o, "flapping", s.flapping);
        yyjson_mut_obj_add_bool(d, o, "alert_open", s.open);
        yyjson_mut_obj_add_bool(d, o, "maintenance", in_maintenance(s.subject.name, now));
        // A monitor without a ratio gets null and not 0, which would read as having been down all
        // the time.
        if (const auto uptime = uptimes.find(id); uptime != uptimes.end())
            yyjson_mut_obj_add_real(d, o, "uptime_90d_without_maintenance", uptime->second);
        else
            yyjson_mut_obj_add_null(d, o, "uptime_90d_without_maintenance");
        yyjson_mut_obj_add(monitors, yyjson_mut_strncpy(d, id.data(), id.size()), o);
    }
    yyjson_mut_obj_add_val(d, root, "monitors", monitors);
    // The windows that cover now, for the page's banner.
    yyjson_mut_val *windows = yyjson_mut_arr(d);
    for (const auto *list : {&config_.maintenance, &added_windows_})
        for (const MaintenanceWindow &w : *list) {
            // No end means that the window is not running now, so it is left out.
            const std::optional<int64_t> end = window_end(w, now);
            if (!end) continue;
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, windows);
            json_add_text(d, o, "id", w.id);
            yyjson_mut_obj_add_bool(d, o, "all", w.all);
            yyjson_mut_obj_add_val(d, o, "monitors", names_of(w.monitors));
            json_add_text(d, o, "reason", w.reason);
            json_add_text(d, o, "text", window_text(w));
            yyjson_mut_obj_add_int(d, o, "until", *end);
        }
    yyjson_mut_obj_add_val(d, root, "windows", windows);
    std::optional<std::string> text = ue::json_text(d, YYJSON_WRITE_NOFLAG);
    if (!text) throw std::bad_alloc();
    return std::move(*text);
}

}  // namespace uptimectl
