// The work of each request, shared by the daemon and a command of its own,
// and the choice between the two.
#include "cli/daemon.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <map>
#include <thread>

#include "cli/added_dependencies.h"
#include "cli/maintenance.h"
#include "config/export_file.h"
#include "config/monitor_file.h"
#include "config/plan.h"
#include "control/control_client.h"
#include "output/text.h"
#include "session/engine_config_file.h"
#include "session/engine_session.h"
#include "session/id_resolve.h"
#include "session/monitor_table.h"
#include "session/readback.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

constexpr unsigned MAX_PARALLEL_CHECKS = 16;

int64_t wall_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Tells the alerts and the loop, if any, what the table holds now; the
// alerts first, so that a monitor's first check finds it known to them.
// `reasons`: why a monitor that is gone went, by id, when not "deleted".
void table_changed(RequestContext &c, const std::map<std::string, std::string> &reasons = {}) {
    if (c.loop == nullptr) return;
    const std::vector<MonitorInfo> table = read_monitors();
    if (c.alerts != nullptr) {
        const std::lock_guard lock(c.alerts->mutex);
        if (c.alerts->center != nullptr) c.alerts->center->sync(table, reasons, wall_now());
    }
    c.loop->sync(table);
}

// The ids a plan puts a new monitor in place of, with "replaced".
std::map<std::string, std::string> replaced_ids(const Plan &plan) {
    std::map<std::string, std::string> reasons;
    for (const PlanStep &step : plan.steps)
        if (step.kind == StepKind::replace && step.current) reasons[step.current->id] = "replaced";
    return reasons;
}

std::unique_lock<std::mutex> hold_changes(RequestContext &c) {
    return c.changes != nullptr ? std::unique_lock<std::mutex>(*c.changes) : std::unique_lock<std::mutex>();
}

JsonBuilder outcome_json(const CheckOutcome &o) {
    JsonBuilder out;
    out.set("id", o.id)
        .set_bool("ok", o.ok)
        .set("status", int64_t{o.status})
        .set("latency_ms", o.latency_ms)
        .set("previous_status", o.previous_status)
        .set("error", o.error);
    return out;
}

// Checks the monitors in parallel; each joins the loop's check of it when
// one is under way.
std::vector<CheckOutcome> check_monitors(const std::vector<MonitorInfo> &monitors, RequestContext &c) {
    std::vector<CheckOutcome> outcomes(monitors.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < monitors.size();) {
            const MonitorInfo &m = monitors[i];
            std::optional<CheckOutcome> o = c.loop != nullptr ? c.loop->check(m.id) : std::nullopt;
            if (!o) {
                o.emplace();
                o->id = m.id;
                o->previous_status = m.status;
                o->ok = uptime_check_now(m.id.c_str(), &o->status, &o->latency_ms) == 0;
                if (!o->ok) o->error = uptime_last_error();
            }
            o->index = i;
            outcomes[i] = std::move(*o);
        }
    };
    const std::size_t count = std::min<std::size_t>(monitors.size(), MAX_PARALLEL_CHECKS);
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
    work();
    for (std::thread &t : threads) t.join();
    return outcomes;
}

// The message refuse_hidden_table gives, or "" when the view shows the table.
std::string hidden_reason(const EngineSession &session) {
    try {
        refuse_hidden_table(session);
        return {};
    } catch (const Failure &e) {
        return e.what();
    }
}

JsonBuilder execute(const Request &r, RequestContext &c) {
    EngineSession &session = *c.session;
    JsonBuilder result;
    const std::string &command = r.command;
    if (command == "list") {
        result.set("view", monitors_view_text()).set("hidden", hidden_reason(session));
        if (c.alerts != nullptr) {
            const std::lock_guard alerts_lock(c.alerts->mutex);
            if (c.alerts->center != nullptr) result.set("alerts", c.alerts->center->notes_json());
        }
    } else if (command == "history") {
        const MonitorInfo m = find_monitor(session, r.string_arg("id"));
        result.set("id", m.id)
            .set("name", m.name)
            .set("type_name", m.type_name)
            .set("target", m.target)
            .set("uptime_90d", m.uptime_90d);
        result.set("heartbeats", heartbeats_view_text(m.id, static_cast<int32_t>(r.int_arg("limit", 0))));
    } else if (command == "check") {
        std::vector<MonitorInfo> monitors = r.bool_arg("all")
                                                ? read_monitor_table(session)
                                                : std::vector{find_monitor(session, r.string_arg("id"))};
        result.set("monitors", monitors_view_text());
        for (const CheckOutcome &o : check_monitors(monitors, c)) result.append("outcomes", outcome_json(o));
        if (c.loop != nullptr) check_engine(uptime_save_state());
    } else if (command == "add") {
        const auto lock = hold_changes(c);
        refuse_hidden_table(session);  // the add would be saved in place of the stored table
        const std::string name = r.string_arg("name");
        // Names are the stable key of the monitors file; apply matches by them.
        for (const MonitorInfo &m : read_monitors())
            if (m.name == name)
                usage_error("a monitor named '" + name + "' exists already (id " + m.id + ")");
        const std::string target = r.string_arg("target");
        const auto type = static_cast<int32_t>(r.int_arg("type", -1));
        refuse_unusable_target(type, target);  // add checked it already; other peers may not have
        std::vector<std::string> parents = checked_dependencies(r, c);
        char id[UPTIME_ID_BUFFER_SIZE] = {};
        check_engine(uptime_monitor_add(name.c_str(), type, target.c_str(),
                                        static_cast<int32_t>(r.int_arg("interval", 60)), id));
        keep_dependencies(c, name, std::move(parents));  // before its first check
        table_changed(c);
        confirm_monitor_saved(session, id, true);
        result.set("id", std::string_view(id));
    } else if (command == "delete") {
        const auto lock = hold_changes(c);
        const MonitorInfo m = find_monitor(session, r.string_arg("id"));
        check_engine(uptime_monitor_delete(m.id.c_str()));
        table_changed(c);
        confirm_monitor_saved(session, m.id, false);
        result.set("id", m.id).set("name", m.name);
    } else if (command == "record") {
        const MonitorInfo m = find_monitor(session, r.string_arg("id"));
        const auto status = static_cast<int32_t>(r.int_arg("status", 0));
        const int64_t when = r.int_arg("time", 0);
        check_engine(uptime_heartbeat_record(m.id.c_str(), status, when, r.real_arg("latency", 0.0)));
        // The read-back restarts the engine, which a running loop cannot
        // have; the daemon saves instead.
        if (c.loop != nullptr)
            check_engine(uptime_save_state());
        else
            confirm_heartbeats_saved(session, {{m.id, status, when, true}});
        // A result measured elsewhere counts toward an alert as a checked one does.
        if (c.alerts != nullptr) {
            const std::lock_guard alerts_lock(c.alerts->mutex);
            if (c.alerts->center != nullptr &&
                !c.alerts->center->observe(m.id, m.name, status, r.real_arg("latency", 0.0), when,
                                           ResultOrigin::recorded))
                fmt::print(stderr,
                           "record: 1 result of {} older than the last check: recorded, not alerted\n",
                           escape_for_terminal(m.name));
        }
        result.set("name", m.name);
    } else if (command == "webhook") {
        const std::string mode = r.string_arg("mode");
        if (mode == "clear" || mode == "set") {
            refuse_hidden_table(session);  // its save would replace the table
            const std::string url = mode == "set" ? r.string_arg("url") : std::string();
            check_engine(uptime_set_webhook_url(url.empty() ? nullptr : url.c_str()));
            confirm_webhook_saved(session, url);
        } else if (const auto current = read_webhook_url(c.dir)) {
            result.set("url", *current);
        }
    } else if (command == "apply") {
        const auto lock = hold_changes(c);
        const MonitorFile file = parse_monitor_file(r.string_arg("text"), r.string_arg("source"));
        const Plan plan = make_plan(file, read_monitor_table(session), read_webhook_url(c.dir));
        std::string lines;
        for (const std::string &line : r.bool_arg("dry_run") ? describe_plan(plan) : apply_plan(plan))
            lines += line + "\n";
        table_changed(c, replaced_ids(plan));
        if (!r.bool_arg("dry_run")) confirm_table_saved(session);
        result.set("output", lines);
    } else if (command == "export") {
        std::map<std::string, std::vector<std::string>> depends_on;  // the running alerts' own
        if (c.alerts != nullptr) {
            const std::lock_guard alerts_lock(c.alerts->mutex);
            if (c.alerts->center != nullptr) depends_on = c.alerts->center->dependencies();
        }
        result.set("text", export_monitor_file(read_monitor_table(session), read_webhook_url(c.dir),
                                               depends_on, running_windows(c, r.bool_arg("maintenance"))));
    } else if (command == "maintenance") {
        result = maintenance_request(r, c);
    } else {
        usage_error("unknown command '" + command + "'");
    }
    return result;
}

// The alerting part of a reloaded file given to the running alerts, if
// they follow it; the lines of what changed.
std::vector<std::string> reconfigure_alerts(AlertLink &link, const MonitorFile &file) {
    const std::lock_guard lock(link.mutex);
    if (link.center == nullptr || !link.configure) return {};
    std::vector<std::string> lines;
    try {
        lines = link.center->reconfigure(link.configure(file));
    } catch (const std::exception &e) {
        // The monitors may have changed already: say that only this did not.
        return {fmt::format("alerting: {}; the alerting settings stay as they were", e.what())};
    }
    for (std::string &line : lines) line.insert(0, "alerting: ");
    return lines;
}

}  // namespace

std::optional<Answer> ask_daemon(const GlobalOptions &global, std::string_view command,
                                 const JsonBuilder &args) {
    std::optional<ControlClient> daemon = ControlClient::connect(global.dir);
    if (!daemon) return std::nullopt;
    Answer answer = daemon->ask(request_text(command, args));
    if (!answer.ok) {
        if (answer.exit_status == 2) usage_error(answer.error);
        throw Failure(answer.error);
    }
    return answer;
}

Answer perform(const GlobalOptions &global, std::string_view command, const JsonBuilder &args) {
    if (std::optional<Answer> answer = ask_daemon(global, command, args)) return std::move(*answer);
    const std::string text = request_text(command, args);
    CommandSession session(global);
    std::string error;
    const std::optional<Request> request = parse_request(text, error);
    RequestContext context{session.dir(), &session};
    return parse_answer(ok_answer(execute(*request, context)));
}

std::string answer_request(const Request &request, RequestContext &context) {
    try {
        return ok_answer(execute(request, context));
    } catch (const CLI::ValidationError &e) {
        return error_answer(e.what(), 2);
    } catch (const std::exception &e) {
        return error_answer(e.what(), 1);
    }
}

DaemonHost::DaemonHost(EngineSession &session, std::optional<std::string> config, LoopHandle &loop)
    : context_{session.dir(), &session, &loop, &changes_, &alerts_},
      config_(std::move(config)),
      hangup_([this] { reload("SIGHUP"); }),
      server_(session.dir(), [this](const Request &request) { return answer_request(request, context_); }) {
    if (config_) reload("start");
}

DaemonHost::AlertsAttached::AlertsAttached(DaemonHost &host, AlertCenter &center,
                                           std::function<AlertConfig(const MonitorFile &)> configure)
    : link_(host.alerts_) {
    const std::lock_guard lock(link_.mutex);
    link_.center = &center;
    link_.configure = std::move(configure);
}

DaemonHost::AlertsAttached::~AlertsAttached() {
    const std::lock_guard lock(link_.mutex);
    link_.center = nullptr;
    link_.configure = nullptr;
}

void DaemonHost::reload(const char *why) {
    if (!config_) {
        fmt::print(stderr, "{}: nothing to reload (no --config file)\n", why);
        return;
    }
    try {
        const MonitorFile file = parse_monitor_file(read_text_file(*config_), *config_);
        const std::lock_guard lock(changes_);
        const Plan plan =
            make_plan(file, read_monitor_table(*context_.session), read_webhook_url(context_.dir));
        if (plan.changes_nothing()) {
            const std::vector<std::string> alerting = reconfigure_alerts(alerts_, file);
            if (alerting.empty()) fmt::print(stderr, "{}: {} unchanged\n", why, *config_);
            for (const std::string &line : alerting) fmt::print(stderr, "{}: {}\n", why, line);
            return;
        }
        std::vector<std::string> lines = apply_plan(plan);
        table_changed(context_, replaced_ids(plan));
        confirm_table_saved(*context_.session);
        for (const std::string &line : reconfigure_alerts(alerts_, file)) lines.push_back(line);
        for (const std::string &line : lines) fmt::print(stderr, "{}: {}\n", why, line);
    } catch (const std::exception &e) {
        fmt::print(stderr, "{}: {}; nothing changed\n", why, e.what());
    }
}

}  // namespace uptimectl
