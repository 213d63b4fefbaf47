// The work of each request, shared by the daemon and a command of its own,
// and the choice between the two.
#include "cli/daemon.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iterator>
#include <mutex>
#include <thread>

#include <sys/stat.h>

#include "cli/across_shards.h"
#include "cli/added_dependencies.h"
#include "cli/maintenance.h"
#include "cli/request_checks.h"
#include "control/control_client.h"
#include "loop/check_pool.h"
#include "monitors_file/export_file.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/plan.h"
#include "output/text.h"
#include "session/engine_config_file.h"
#include "session/engine_files.h"
#include "session/engine_session.h"
#include "session/id_resolve.h"
#include "session/readback.h"
#include "session/stored_table.h"
#include "session/table_batch.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Every monitors file that applies here applies through the daemon too.
static_assert(MAX_REQUEST_BYTES >= 2 * MAX_MONITOR_FILE_BYTES + (64u << 10));

int64_t wall_now() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Tells the alerts and the loop, if any, what the table holds now; the
// alerts first, so that a monitor's first check finds it known to them.
void table_changed(RequestContext &c) {
    if (c.loop == nullptr) return;
    const std::vector<MonitorInfo> table = read_monitors();
    if (c.alerts != nullptr) {
        const std::lock_guard lock(c.alerts->mutex);
        if (c.alerts->center != nullptr) c.alerts->center->sync(table, {}, wall_now());
    }
    c.loop->sync(table);
}

// Tells the alerts and the loop what the table holds when it goes out of
// scope, however the change it guards ended: a change cut short by a
// failure leaves the engine with part of it.
class TableResync {
public:
    explicit TableResync(RequestContext &c) : c_(c) {}
    ~TableResync() {
        try {
            table_changed(c_);
        } catch (const std::exception &e) {
            fmt::print(stderr, "cannot update the checks: {}\n", e.what());
        }
    }
    TableResync(const TableResync &) = delete;
    TableResync &operator=(const TableResync &) = delete;

private:
    RequestContext &c_;
};

// Stops the loop's checks of the monitors a plan deletes and waits for
// those under way, so that no result of theirs lands after their data was
// removed. A changed monitor keeps being checked: a check under way records
// its result to it as it is now.
void retire_leaving(RequestContext &c, const Plan &plan) {
    if (c.loop == nullptr) return;
    std::vector<std::string> ids;
    for (const PlanStep &step : plan.steps)
        if (step.kind == StepKind::remove && step.current) ids.push_back(step.current->id);
    if (!ids.empty()) c.loop->retire(ids);
}

// Carries a plan out with its data kept safe: the leaving monitors' checks
// ended first, the table confirmed on disk, and then the data of the
// monitors that left removed.
std::vector<std::string> carry_out(RequestContext &c, const Plan &plan) {
    TableResync resync(c);
    retire_leaving(c, plan);
    PlanOutcome outcome = apply_plan(plan, c.dir);
    confirm_table_saved(*c.session);
    remove_monitor_data(c.dir, outcome.gone_ids);
    return std::move(outcome.lines);
}

// Same file: one device and inode.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A daemon that follows a monitors file puts the table back to the file on
// its next reload: a change made past the file is refused, or with
// --until-reload made with a warning in the answer.
void refuse_past_file(const Request &r, const RequestContext &c, JsonBuilder &result) {
    if (c.follows == nullptr) return;
    if (!r.bool_arg("until_reload"))
        throw Failure(fmt::format("this daemon follows {}: edit it and reload (or use apply {})", *c.follows,
                                  *c.follows));
    result.set("warning",
               fmt::format("this daemon follows {}: this change lasts until its next reload", *c.follows));
}

bool stop_signal_pending() noexcept {
    sigset_t pending;
    return sigpending(&pending) == 0 &&
           (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

JsonBuilder outcome_json(const CheckOutcome &o) {
    JsonBuilder out;
    out.set("id", o.id)
        .set_bool("ok", o.ok)
        .set("status", int64_t{o.status})
        .set("latency_ms", o.latency_ms)
        .set("reason", o.reason)
        .set("reason_text", o.reason_text)
        .set("previous_status", o.previous_status)
        .set("error", o.error);
    return out;
}

// One check asked for now; it joins the loop's check of the monitor when
// one is under way.
CheckOutcome check_monitor(const MonitorInfo &m, RequestContext &c) {
    if (c.loop != nullptr)
        if (std::optional<CheckOutcome> o = c.loop->check(m.id)) return std::move(*o);
    CheckOutcome o;
    o.id = m.id;
    o.name = m.name;
    o.previous_status = m.status;
    check_with_reason(m.id, o);
    return o;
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

JsonBuilder list_request(const Request &r, RequestContext &c) {
    JsonBuilder result;
    const std::string view = monitors_view_text();
    result.set("view", view).set("hidden", hidden_reason(*c.session));
    // The list view has no reasons: each monitor that is not up gets its own.
    std::vector<MonitorInfo> monitors = parse_monitors(view);
    read_reasons(monitors);
    for (const MonitorInfo &m : monitors) {
        if (m.reason.empty()) continue;
        JsonBuilder reason;
        reason.set("id", m.id).set("reason", m.reason).set("reason_text", m.reason_text);
        result.append("reasons", reason);
    }
    // Nor the certificates, which a status page over shards asks for.
    if (r.bool_arg("certificates")) {
        read_certificates(monitors);
        for (const MonitorInfo &m : monitors) {
            if (m.tls_cert_expiry == 0) continue;
            JsonBuilder certificate;
            certificate.set("id", m.id).set("expiry", m.tls_cert_expiry).set("warn", m.cert_expiry_warn_sec);
            result.append("certificates", certificate);
        }
    }
    if (c.alerts != nullptr) {
        const std::lock_guard alerts_lock(c.alerts->mutex);
        if (c.alerts->center != nullptr) result.set("alerts", c.alerts->center->notes_json());
    }
    return result;
}

JsonBuilder show_request(const Request &r, RequestContext &c) {
    const MonitorInfo m = find_monitor(*c.session, r.string_arg("id"));
    JsonBuilder result;
    result.set("view", monitor_view_text(m.id));
    return result;
}

JsonBuilder history_request(const Request &r, RequestContext &c) {
    const MonitorInfo m = find_monitor(*c.session, r.string_arg("id"));
    JsonBuilder result;
    result.set("id", m.id)
        .set("name", m.name)
        .set("type_name", m.type_name)
        .set("target", m.target)
        .set("uptime_90d", m.uptime_90d);
    const auto limit = static_cast<int32_t>(r.int_arg("limit", 0));
    // The reasons for the table; --json prints the plain view unchanged.
    result.set("heartbeats", r.bool_arg("reasons") ? heartbeats_detail_view_text(m.id, limit)
                                                   : heartbeats_view_text(m.id, limit));
    return result;
}

// The monitors checked once now in parallel, in their order; with no loop
// running, their results are then confirmed on disk.
JsonBuilder check_request(const Request &r, RequestContext &c) {
    EngineSession &session = *c.session;
    const int64_t threads = r.int_arg("threads", 0);
    if (threads < 0 || threads > MAX_THREADS_OPTION)
        usage_error(fmt::format("--threads: {} is not in 1 - {}", threads, MAX_THREADS_OPTION));
    const std::vector<MonitorInfo> monitors = r.bool_arg("all")
                                                  ? read_monitor_table(session)
                                                  : std::vector{find_monitor(session, r.string_arg("id"))};
    const bool progress = c.progress && monitors.size() > 1;
    std::mutex mutex;
    std::vector<std::optional<CheckOutcome>> outcomes(monitors.size());
    std::size_t done = 0;
    if (progress) fmt::print(stderr, "Checking {} monitors: 0 done", monitors.size());
    const int64_t started = wall_now();
    const bool interrupted = run_check_pool(
        monitors.size(),
        threads != 0 ? static_cast<unsigned>(threads) : default_thread_count(monitors.size()),
        [&](std::size_t i) { return check_monitor(monitors[i], c); },
        [&](const CheckOutcome &o) {
            const std::lock_guard lock(mutex);
            outcomes[o.index] = o;
            ++done;
            if (progress) fmt::print(stderr, "\rChecking {} monitors: {} done", monitors.size(), done);
        },
        c.stop);
    if (progress) fmt::print(stderr, "\r\x1b[K");

    JsonBuilder result;
    result.set("monitors", monitors_view_text()).set("total", static_cast<int64_t>(monitors.size()));
    if (interrupted) result.set_bool("interrupted", true);
    std::vector<RecordedBeat> recorded;
    bool failed = false;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        if (!outcomes[i]) continue;  // interrupted before its turn
        result.append("outcomes", outcome_json(*outcomes[i]));
        if (outcomes[i]->ok)
            recorded.push_back({monitors[i].id, outcomes[i]->status, started, false});
        else
            failed = true;
    }
    // The checks wrote their own files; only the table's new status is left.
    if (c.loop != nullptr)
        check_engine(uptime_save_changed());
    else if (!interrupted && !failed && !recorded.empty())
        confirm_heartbeats_saved(session, recorded);
    return result;
}

JsonBuilder add_request(const Request &r, RequestContext &c) {
    EngineSession &session = *c.session;
    JsonBuilder result;
    refuse_hidden_table(session);  // the add would be saved in place of the stored table
    const std::string name = r.string_arg("name");
    refuse_bad_monitor(name, r.int_arg("type", -1), r.string_arg("target"), r.int_arg("interval", 60));
    // Names are the stable key of the monitors file; apply matches by them.
    for (const MonitorInfo &m : read_monitors())
        if (m.name == name) refuse("a monitor named '" + name + "' exists already (id " + m.id + ")");
    const std::string target = r.string_arg("target");
    const auto type = static_cast<int32_t>(r.int_arg("type", -1));
    refuse_unusable_target(type, target);  // add checked it already; other peers may not have
    refuse_past_file(r, c, result);
    std::vector<std::string> parents = checked_dependencies(r, c);
    char id[UPTIME_ID_BUFFER_SIZE] = {};
    const std::string options = r.string_arg("options");
    if (options.empty()) {
        check_engine(uptime_monitor_add(name.c_str(), type, target.c_str(),
                                        static_cast<int32_t>(r.int_arg("interval", 60)), id));
    } else {
        // The monitor and its options reach the disk together, or neither
        // when the engine refuses the options.
        TableBatch batch;
        check_engine(uptime_monitor_add(name.c_str(), type, target.c_str(),
                                        static_cast<int32_t>(r.int_arg("interval", 60)), id));
        char message[UPTIME_OPTIONS_MESSAGE_SIZE] = {};
        if (uptime_monitor_set_options(id, options.c_str(), message) != 0)
            refuse(fmt::format("the engine refuses the check options: {}",
                               message[0] != '\0' ? message : uptime_last_error()));
        batch.commit();
    }
    try {
        confirm_monitor_saved(session, id, true);
    } catch (const Failure &) {
        // Told it failed, the user must not find the monitor checked and
        // saved later on.
        uptime_monitor_delete(id);
        throw;
    }
    keep_dependencies(c, name, std::move(parents));  // before its first check
    table_changed(c);
    result.set("id", std::string_view(id));
    return result;
}

JsonBuilder delete_request(const Request &r, RequestContext &c) {
    EngineSession &session = *c.session;
    JsonBuilder result;
    const MonitorInfo m = find_monitor(session, r.string_arg("id"));
    refuse_past_file(r, c, result);
    if (c.loop != nullptr) c.loop->retire({m.id});
    TableResync resync(c);
    {
        // Through a batch, so that a delete that cannot be written leaves
        // the monitor in the table.
        TableBatch batch;
        check_engine(uptime_monitor_delete(m.id.c_str()));
        batch.commit();
    }
    confirm_monitor_saved(session, m.id, false);
    if (!r.bool_arg("keep_data")) remove_monitor_data(c.dir, {m.id});
    result.set("id", m.id).set("name", m.name);
    return result;
}

JsonBuilder record_request(const Request &r, RequestContext &c) {
    refuse_bad_result(r.int_arg("status", 0), r.real_arg("latency", 0.0));
    const MonitorInfo m = find_monitor(*c.session, r.string_arg("id"));
    const auto status = static_cast<int32_t>(r.int_arg("status", 0));
    const int64_t when = r.int_arg("time", 0);
    const std::string reason_text = r.string_arg("reason_text");
    check_engine(uptime_heartbeat_record_reason(m.id.c_str(), status, when, r.real_arg("latency", 0.0),
                                                REASON_RECORDED,
                                                reason_text.empty() ? nullptr : reason_text.c_str()));
    // The read-back restarts the engine, which a running loop cannot
    // have; the daemon saves instead.
    if (c.loop != nullptr)
        check_engine(uptime_save_state());
    else
        confirm_heartbeats_saved(*c.session, {{m.id, status, when, true}});
    // A result measured elsewhere counts toward an alert as a checked one does.
    if (c.alerts != nullptr) {
        const std::lock_guard alerts_lock(c.alerts->mutex);
        if (c.alerts->center != nullptr &&
            !c.alerts->center->observe(m.id, m.name, status, r.real_arg("latency", 0.0), when,
                                       ResultOrigin::recorded, std::string(reason_name(REASON_RECORDED)),
                                       reason_text.empty() ? "recorded by the host" : reason_text))
            fmt::print(stderr, "record: 1 result of {} older than the last check: recorded, not alerted\n",
                       escape_for_terminal(m.name));
    }
    JsonBuilder result;
    result.set("name", m.name);
    return result;
}

JsonBuilder webhook_request(const Request &r, RequestContext &c) {
    JsonBuilder result;
    const std::string mode = r.string_arg("mode");
    if (mode == "clear" || mode == "set") {
        refuse_hidden_table(*c.session);  // its save would replace the table
        refuse_past_file(r, c, result);
        const std::string url = mode == "set" ? r.string_arg("url") : std::string();
        const std::optional<std::string> stored = read_webhook_url(c.dir);
        if (mode == "set") refuse_unusable_url(url);
        check_engine(uptime_set_webhook_url(url.empty() ? nullptr : url.c_str()));
        try {
            confirm_webhook_saved(*c.session, url);
        } catch (const Failure &) {
            uptime_set_webhook_url(stored ? stored->c_str() : nullptr);  // back to what the disk holds
            throw;
        }
    } else if (const auto current = read_webhook_url(c.dir)) {
        result.set("url", *current);
    }
    return result;
}

// The whole file a shard's apply takes its part of. The shards of one
// apply run in this process one after another, offline, with the same
// text: they share one reading of it.
MonitorFile shard_part_file(const std::string &text, const std::string &source) {
    static std::mutex mutex;
    static std::string last_text, last_source;
    static std::optional<MonitorFile> last;
    const std::lock_guard lock(mutex);
    if (!last || text != last_text || source != last_source) {
        last.reset();
        last = parse_monitor_file(text, source, MAX_SHARDED_MONITORS);
        last_text = text;
        last_source = source;
    }
    return *last;
}

// The table with each monitor's stored options, which a plan compares.
std::vector<MonitorInfo> table_with_options(const EngineSession &session) {
    std::vector<MonitorInfo> table = read_monitor_table(session);
    read_options(table);
    return table;
}

JsonBuilder apply_request(const Request &r, RequestContext &c) {
    JsonBuilder result;
    const bool dry_run = r.bool_arg("dry_run");
    const bool followed = c.follows != nullptr && same_file(r.string_arg("path"), *c.follows);
    if (!dry_run && c.follows != nullptr && !followed) refuse_past_file(r, c, result);
    // A shard of a sharded directory applies the part of the whole file
    // that the array "names" lists. Otherwise it is the daemon's part of
    // the file it follows, as a reload takes it. Any other file is taken
    // whole: an export of this daemon is its part already, and without the
    // groups its monitors were placed by.
    yyjson_val *names = yyjson_obj_get(r.args, "names");
    MonitorFile file =
        yyjson_is_arr(names)
            ? shard_part_file(r.string_arg("text"), r.string_arg("source"))
            : parse_monitor_file_part(
                  r.string_arg("text"), r.string_arg("source"),
                  followed && c.partition != nullptr ? std::optional(*c.partition) : std::nullopt);
    if (yyjson_is_arr(names)) {
        std::vector<std::string> kept;
        std::size_t i = 0, count = 0;
        yyjson_val *name = nullptr;
        yyjson_arr_foreach(names, i, count, name) {
            if (yyjson_is_str(name)) kept.emplace_back(yyjson_get_str(name), yyjson_get_len(name));
        }
        narrow_to(file, kept);
    }
    const Plan plan = make_plan(file, table_with_options(*c.session), read_webhook_url(c.dir));
    // A dry run makes the engine's calls in a batch it then gives up, so
    // that what the engine alone refuses (a body_regex it cannot compile)
    // shows now, with its place.
    if (dry_run) apply_plan(plan, c.dir, true);
    std::string lines;
    for (const std::string &line : dry_run ? describe_plan(plan) : carry_out(c, plan)) lines += line + "\n";
    result.set("output", lines);
    return result;
}

// What export writes of the alerting keys that have no option of the
// command line: each where it differs from what it would be without it, so
// that a directory without them exports as before, and the file read back
// gives the alerts the same values.
ExportedAlerting exported_alerting(const AlertCenter::Followed &now) {
    ExportedAlerting out;
    const AlertPolicy defaults;
    if (now.policy.flap_threshold != defaults.flap_threshold)
        out.policy.flap_threshold = now.policy.flap_threshold;
    if (now.policy.flap_window_sec != defaults.flap_window_sec)
        out.policy.flap_window_sec = now.policy.flap_window_sec;
    if (now.group_wait_sec != AlertConfig{}.group_wait_sec) out.group_wait_sec = now.group_wait_sec;
    for (const auto &[name, policy] : now.policy_by_name) {
        FileAlertPolicy own;
        if (policy.flap_threshold != now.policy.flap_threshold) own.flap_threshold = policy.flap_threshold;
        if (policy.flap_window_sec != now.policy.flap_window_sec)
            own.flap_window_sec = policy.flap_window_sec;
        if (own.flap_threshold || own.flap_window_sec) out.by_name.emplace(name, own);
    }
    return out;
}

JsonBuilder export_request(const Request &r, RequestContext &c) {
    std::map<std::string, std::vector<std::string>> depends_on;  // the running alerts' own
    ExportedAlerting alerting;
    if (c.alerts != nullptr) {
        const std::lock_guard alerts_lock(c.alerts->mutex);
        if (c.alerts->center != nullptr) {
            depends_on = c.alerts->center->dependencies();
            alerting = exported_alerting(c.alerts->center->followed());
        }
    }
    const bool with_secrets = r.bool_arg("with_secrets");
    std::vector<MonitorInfo> table = read_monitor_table(*c.session);
    for (MonitorInfo &m : table) m.options_json = monitor_options_text(m.id, with_secrets);
    JsonBuilder result;
    result.set("text",
               export_monitor_file(table, read_webhook_url(c.dir), depends_on,
                                   running_windows(c, r.bool_arg("maintenance")), with_secrets, alerting));
    return result;
}

JsonBuilder reload_request(const Request &r, RequestContext &c) {
    if (!c.reload) refuse("unknown command '" + r.command + "'");
    return c.reload();
}

// What each request does, and whether it changes the table: those take
// the change lock first, so that they run one at a time and never while
// the loop starts.
struct RequestKind {
    std::string_view name;
    JsonBuilder (*handler)(const Request &, RequestContext &);
    bool takes_change_lock;
};

// clang-format off
constexpr RequestKind REQUEST_KINDS[] = {
    {"list",        list_request,        false},
    {"show",        show_request,        false},
    {"history",     history_request,     false},
    {"check",       check_request,       false},
    {"add",         add_request,         true},
    {"delete",      delete_request,      true},
    {"record",      record_request,      false},
    {"webhook",     webhook_request,     false},
    {"apply",       apply_request,       true},
    {"export",      export_request,      false},
    {"reload",      reload_request,      false},
    {"maintenance", maintenance_request, false},
};
// clang-format on

JsonBuilder execute(const Request &r, RequestContext &c) {
    const auto kind = std::find_if(std::begin(REQUEST_KINDS), std::end(REQUEST_KINDS),
                                   [&](const RequestKind &k) { return k.name == r.command; });
    if (kind == std::end(REQUEST_KINDS)) refuse("unknown command '" + r.command + "'");
    std::unique_lock<std::mutex> lock;
    if (kind->takes_change_lock && c.changes != nullptr) lock = std::unique_lock(*c.changes);
    return kind->handler(r, c);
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

namespace {

// How long a command waits for a daemon that holds the directory to answer
// on its socket, and how often it looks.
constexpr std::chrono::seconds DAEMON_START_WAIT{3};
constexpr std::chrono::milliseconds DAEMON_START_POLL{100};

// The daemon's answer, its warning (if any) shown on stderr.
Answer warned(Answer answer) {
    if (const std::string warning = answer.string_of("warning"); !warning.empty())
        fmt::print(stderr, "warning: {}\n", escape_for_terminal(warning));
    return answer;
}

}  // namespace

std::optional<Answer> ask_daemon(const GlobalOptions &global, std::string_view command,
                                 const JsonBuilder &args) {
    std::optional<ControlClient> daemon = ControlClient::connect(global.dir);
    if (!daemon) return std::nullopt;
    Answer answer = daemon->ask(request_text(command, args));
    if (!answer.ok) {
        // The command line was checked here already: what the daemon
        // refuses is the request itself.
        if (answer.exit_status == 2) refuse(answer.error);
        throw Failure(answer.error);
    }
    return answer;
}

Answer perform(const GlobalOptions &global, std::string_view command, const JsonBuilder &args,
               const RunningHere &here) {
    if (std::optional<Answer> answer = ask_daemon(global, command, args)) return warned(std::move(*answer));
    const std::string text = request_text(command, args);
    std::optional<StopSignal> stop;
    if (here.stop_signal) stop.emplace();  // first: it outlives the final save
    std::optional<CommandSession> opened;
    // A daemon that holds the directory but does not answer yet is starting
    // (a shard's worker being restarted, too): its socket follows within
    // moments, so it is asked again for a while before the command gives up.
    const auto deadline = std::chrono::steady_clock::now() + DAEMON_START_WAIT;
    while (!opened) {
        try {
            opened.emplace(global);
        } catch (const DirectoryInUse &) {
            if (std::chrono::steady_clock::now() >= deadline) throw;
            std::this_thread::sleep_for(DAEMON_START_POLL);
            if (std::optional<Answer> answer = ask_daemon(global, command, args))
                return warned(std::move(*answer));
        }
    }
    CommandSession &session = *opened;
    std::string error;
    const std::optional<Request> request = parse_request(text, error);
    RequestContext context{session.dir(), &session};
    context.stop = stop ? &*stop : nullptr;
    context.progress = here.progress;
    return parse_answer(ok_answer(execute(*request, context)));
}

std::string answer_request(const Request &request, RequestContext &context) {
    try {
        return ok_answer(execute(request, context));
    } catch (const CLI::ValidationError &e) {
        return error_answer(e.what(), 2);
    } catch (const Refusal &e) {
        return error_answer(e.what(), 2);
    } catch (const std::exception &e) {
        return error_answer(e.what(), 1);
    }
}

DaemonHost::DaemonHost(EngineSession &session, std::optional<std::string> config, LoopHandle &loop,
                       std::optional<Partition> partition, std::function<void(MonitorFile &)> narrow)
    : config_(std::move(config)),
      partition_(partition),
      narrow_(std::move(narrow)),
      context_{.dir = session.dir(),
               .session = &session,
               .loop = &loop,
               .changes = &changes_,
               .alerts = &alerts_,
               .follows = config_ ? &*config_ : nullptr,
               .partition = partition_ ? &*partition_ : nullptr,
               .reload = [this] { return reload_result(); }},
      // Once the loop stops, or a stop signal waits to be taken, the process
      // is on its way out: no reload.
      hangup_([this, &loop] {
          if (!loop.stopped() && !stop_signal_pending()) reload("SIGHUP");
      }),
      server_(session.dir(), [this](const Request &request) { return answer_request(request, context_); }) {
    loop.set_change_lock(changes_);
    if (config_) reload("start");
}

DaemonHost::~DaemonHost() {
    // Ignoring it also drops one pending, so none is left to act once the
    // hangup watcher gives SIGHUP back to the process.
    std::signal(SIGHUP, SIG_IGN);
}

JsonBuilder DaemonHost::reload_result() {
    if (!config_) throw Failure("this daemon follows no monitors file (--config): nothing to reload");
    const Reloaded done = reload("reload");
    if (!done.ok) throw Failure(done.text);
    JsonBuilder result;
    result.set("output", done.text);
    return result;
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

DaemonHost::Reloaded DaemonHost::reload(const char *why) {
    if (!config_) {
        fmt::print(stderr, "{}: nothing to reload (no --config file)\n", why);
        return {false, "nothing to reload (no --config file)"};
    }
    try {
        // A shard's part is one engine's table; the whole file may hold more.
        MonitorFile file = parse_monitor_file_part(read_text_file(*config_), *config_, partition_,
                                                   narrow_ ? MAX_SHARDED_MONITORS : MAX_MONITORS);
        if (narrow_) narrow_(file);
        const std::lock_guard lock(changes_);
        const Plan plan =
            make_plan(file, table_with_options(*context_.session), read_webhook_url(context_.dir));
        if (plan.changes_nothing()) {
            const std::vector<std::string> alerting = reconfigure_alerts(alerts_, file);
            std::string text;
            if (alerting.empty()) {
                fmt::print(stderr, "{}: {} unchanged\n", why, *config_);
                text = *config_ + " unchanged\n";
            }
            for (const std::string &line : alerting) {
                fmt::print(stderr, "{}: {}\n", why, line);
                text += line + "\n";
            }
            return {true, text};
        }
        std::vector<std::string> lines = carry_out(context_, plan);
        for (const std::string &line : reconfigure_alerts(alerts_, file)) lines.push_back(line);
        std::string text;
        for (const std::string &line : lines) {
            fmt::print(stderr, "{}: {}\n", why, line);
            text += line + "\n";
        }
        return {true, text};
    } catch (const std::exception &e) {
        fmt::print(stderr, "{}: {}; nothing changed\n", why, e.what());
        return {false, e.what()};
    }
}

}  // namespace uptimectl
