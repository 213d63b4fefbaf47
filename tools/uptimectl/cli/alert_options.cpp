// Reading the alerting options.
#include "cli/alert_options.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "alerts/http_post.h"
#include "cli/commands.h"
#include "monitors_file/duration.h"
#include "output/text.h"

namespace uptimectl {
namespace {

// Accepts whole seconds only: 90000 ms gives 90, while 1500 ms is refused because rounding would
// change what the user asked for. least is in seconds, and option is only for the message.
int64_t seconds_of(const std::string &text, const char *option, int64_t least) {
    const std::optional<int64_t> ms = parse_duration_ms(text);
    if (!ms || *ms % 1000 != 0 || *ms / 1000 < least)
        usage_error(
            fmt::format("{}: '{}' is not a duration of whole seconds, at least {}s, such as 30s, 5m or 1h",
                        option, text, least));
    return *ms / 1000;
}

// Builds the default instance label from the host name and the resolved directory, so a relative
// and an absolute spelling of one directory give the same label.
std::string instance_of(const std::string &dir) {
    // The zeroed buffer and the size less one keep the name terminated even when gethostname cuts
    // it.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "localhost");
    char *full = realpath(dir.c_str(), nullptr);
    // Copied before the free below. A directory that realpath cannot resolve is used as it was
    // given.
    std::string where = full != nullptr ? full : dir;
    std::free(full);
    return fmt::format("{}:{}", host, where);
}

}  // namespace

// CLI11 writes into o when the command line is parsed, so o must outlive that. The options are
// only stored here; apart from the number ranges, their values are checked in alert_config_of.
void add_alert_options(CLI::App *cmd, AlertOptions &o) {
    const char *group = "Alerting";
    // Each use of such an option takes exactly one value and all uses add up. Without expected(1)
    // a vector option would also swallow the arguments that follow it.
    auto many = [&](const char *name, std::vector<std::string> &into, const char *what) {
        cmd->add_option(name, into, what)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->group(group);
    };
    many("--alertmanager", o.alertmanagers,
         "Alertmanager URL to post alerts to, e.g. http://127.0.0.1:9093 (repeatable: every member of a "
         "cluster)");
    many("--alert-webhook", o.webhooks, "URL that gets each alert event as a JSON object (repeatable)");
    many("--alert-slack-webhook", o.slack_webhooks,
         "Slack-format incoming-webhook URL (Slack, Mattermost, Rocket.Chat) that gets each event as "
         "{\"text\": ...} (repeatable)");
    many("--alert-header", o.headers,
         "'Name: value' header sent to every alert receiver, e.g. an authorization token; never logged "
         "(repeatable)");
    many("--alert-label", o.labels,
         "KEY=VALUE label on every alert (repeatable); instance=... replaces the host and directory");
    // Bound to an optional, so that an option not given can be told from one given with the
    // default value; only a given one may win over the file.
    cmd->add_option("--failures-before-alert", o.failures_before_alert,
                    "Down results in a row that open an alert (default 2)")
        ->check(CLI::Range(int64_t{1}, int64_t{1000000}))
        ->group(group);
    cmd->add_option("--successes-before-resolve", o.successes_before_resolve,
                    "Up results in a row that resolve it (default 1)")
        ->check(CLI::Range(int64_t{1}, int64_t{1000000}))
        ->group(group);
    // Kept as text until seconds_of reads it; an empty string means the option was not given.
    cmd->add_option("--remind-every", o.remind_every,
                    "Send an open alert again at this period, e.g. 1h (default: never)")
        ->group(group);
    cmd->add_option("--alertmanager-repost", o.repost_every,
                    "Post open alerts to Alertmanager again at this period (default 60s)")
        ->group(group);
    cmd->add_flag("--no-send-resolved", o.no_resolved, "Send webhooks no notice when an alert resolves")
        ->group(group);
}

// `into` with the values `file` sets.
AlertPolicy with_file_policy(AlertPolicy into, const FileAlertPolicy &file) {
    // Fields the file leaves unset keep what into had. This lets alert_config_of stack several
    // layers by calling the function again on its own result.
    if (file.failures_before_alert) into.failures_before_alert = *file.failures_before_alert;
    if (file.successes_before_resolve) into.successes_before_resolve = *file.successes_before_resolve;
    if (file.remind_every_sec) into.remind_every_sec = *file.remind_every_sec;
    if (file.send_resolved) into.send_resolved = *file.send_resolved;
    if (file.flap_threshold) into.flap_threshold = *file.flap_threshold;
    if (file.flap_window_sec) into.flap_window_sec = *file.flap_window_sec;
    return into;
}

namespace {

// Each value of `file` that an option replaces, for the log of a reload.
void note_policy_overrides(std::vector<std::string> &notes, const AlertOptions &o,
                           const FileAlertPolicy &file, const std::string &where) {
    // A note needs both sides set, since an option that replaces nothing in the file is no news.
    // The flap settings have no option here and so never appear.
    if (o.failures_before_alert && file.failures_before_alert)
        notes.push_back(fmt::format("--failures-before-alert {} wins over failures_before_alert = {} in {}",
                                    *o.failures_before_alert, *file.failures_before_alert, where));
    if (o.successes_before_resolve && file.successes_before_resolve)
        notes.push_back(
            fmt::format("--successes-before-resolve {} wins over successes_before_resolve = {} in {}",
                        *o.successes_before_resolve, *file.successes_before_resolve, where));
    if (!o.remind_every.empty() && file.remind_every_sec)
        notes.push_back(fmt::format("--remind-every {} wins over remind_every = {}s in {}", o.remind_every,
                                    *file.remind_every_sec, where));
    // Noted only when the file asks for true; a false or unset value does not conflict with the
    // flag.
    if (o.no_resolved && file.send_resolved.value_or(false))
        notes.push_back(fmt::format("--no-send-resolved wins over send_resolved = true in {}", where));
}

std::vector<std::string> overrides_of(const AlertOptions &o, const MonitorFile &file) {
    std::vector<std::string> notes;
    note_policy_overrides(notes, o, file.alerting.policy, "[alerting]");
    // A monitor's own settings lose to the options as well, so each monitor can add its own notes.
    for (const FileMonitor &m : file.monitors)
        note_policy_overrides(notes, o, m.alert,
                              fmt::format("the [[monitor]] '{}'", escape_for_terminal(m.name)));
    if (!o.repost_every.empty() && file.alerting.alertmanager_repost_sec)
        notes.push_back(
            fmt::format("--alertmanager-repost {} wins over alertmanager_repost = {}s in [alerting]",
                        o.repost_every, *file.alerting.alertmanager_repost_sec));
    // Expects labels that alert_config_of has already checked, so each has a '='. An "instance"
    // label is compared like the others.
    for (const std::string &argument : o.labels) {
        const std::string key = argument.substr(0, argument.find('='));
        for (const auto &[name, value] : file.alerting.labels)
            if (name == key)
                notes.push_back(fmt::format("--alert-label {} wins over labels.{} = \"{}\" in [alerting]",
                                            escape_for_terminal(argument), name, escape_for_terminal(value)));
    }
    return notes;
}

}  // namespace

std::vector<MaintenanceWindow> windows_of(const MonitorFile &file) {
    std::vector<MaintenanceWindow> out;
    for (std::size_t i = 0; i < file.maintenance.size(); ++i) {
        const FileMaintenance &f = file.maintenance[i];
        MaintenanceWindow w;
        // The id comes from the position, counted from 1, so moving an entry within the file
        // changes its id.
        w.id = fmt::format("file.{}", i + 1);
        w.all = f.all;
        for (const FileDependency &name : f.monitors) w.monitors.push_back(name.name);
        w.reason = f.reason;
        // Filling in zone is what makes the window recurring; in the other branch it stays empty
        // and covering uses start and end.
        if (f.every) {
            w.zone = f.every->zone;
            w.weekday = f.every->weekday;
            w.start_minute = f.every->start_minute;
            w.end_minute = f.every->end_minute;
        } else {
            // With both unset the span is [0, 0), which covers no time.
            w.start = f.start.value_or(0);
            w.end = f.end.value_or(0);
        }
        out.push_back(std::move(w));
    }
    return out;
}

// Builds the configuration in layers: built-in defaults, then the file, then the command line. The
// order of the steps decides which value wins, so a step cannot be moved freely. Nothing comes
// back when there is neither a receiver nor a file.
std::optional<AlertConfig> alert_config_of(const AlertOptions &o, const std::string &dir,
                                           const MonitorFile *file, bool reloading) {
    AlertConfig config;
    if (file != nullptr) {
        for (const std::string &url : file->alerting.alertmanager)
            config.receivers.push_back({ReceiverKind::alertmanager, url, {}});
        for (const FileWebhook &w : file->alerting.webhooks) {
            // Any format other than "slack" gives the plain JSON kind. Each webhook of the file
            // carries its own headers, joined into "Name: value" lines.
            ReceiverConfig r{w.format == "slack" ? ReceiverKind::slack : ReceiverKind::json, w.url, {}};
            for (const auto &[name, value] : w.headers) r.headers.push_back(name + ": " + value);
            config.receivers.push_back(std::move(r));
        }
        config.policy = with_file_policy(config.policy, file->alerting.policy);
        if (file->alerting.alertmanager_repost_sec)
            config.repost_sec = *file->alerting.alertmanager_repost_sec;
        if (file->alerting.group_wait_sec) config.group_wait_sec = *file->alerting.group_wait_sec;
        // Only monitors with at least one dependency get an entry in the map.
        for (const FileMonitor &m : file->monitors)
            for (const FileDependency &d : m.depends_on) config.depends_by_name[m.name].push_back(d.name);
        config.maintenance = windows_of(*file);
        for (const auto &[key, value] : file->alerting.labels) {
            // "instance" has a field of its own and is kept out of labels, here as for the options
            // below.
            if (key == "instance")
                config.context.instance = value;
            else
                config.context.labels.emplace_back(key, value);
        }
    }
    // Marks where the file's receivers end. With two from the file and one from an option it is 2,
    // and the header loop below starts at index 2, so the file's receivers keep their own headers.
    const std::size_t from_file = config.receivers.size();
    auto add = [&](const std::vector<std::string> &urls, ReceiverKind kind, const char *option) {
        for (const std::string &url : urls) {
            // Checked before the receiver is stored, so a bad URL shows up at start and not at the
            // first alert.
            if (const std::string why = check_receiver_url(url); !why.empty())
                usage_error(fmt::format("{}: '{}' {}", option, url, why));
            config.receivers.push_back({kind, url, {}});
        }
    };
    add(o.alertmanagers, ReceiverKind::alertmanager, "--alertmanager");
    add(o.webhooks, ReceiverKind::json, "--alert-webhook");
    add(o.slack_webhooks, ReceiverKind::slack, "--alert-slack-webhook");
    for (const std::string &h : o.headers) {
        // The value may be a secret: the message repeats only the name.
        const std::size_t colon = h.find(':');
        if (colon == std::string::npos)
            usage_error(fmt::format("--alert-header: '{}…' is not a 'Name: value' line", h.substr(0, 40)));
        // Everything after the first colon is the value, so a value may hold colons itself.
        if (const std::string why = header_problem(std::string_view(h).substr(0, colon), h.substr(colon + 1));
            !why.empty())
            usage_error(fmt::format("--alert-header: '{}…' is not a 'Name: value' line: {}",
                                    h.substr(0, std::min<std::size_t>(colon, 40)), why));
    }
    for (std::size_t i = from_file; i < config.receivers.size(); ++i) config.receivers[i].headers = o.headers;
    // An option wins over the file, for every monitor.
    FileAlertPolicy given;
    // Copies the options as they are, unset ones included, so that given replaces only what the
    // user typed.
    given.failures_before_alert = o.failures_before_alert;
    given.successes_before_resolve = o.successes_before_resolve;
    // Set only when the flag is there; otherwise the file's or the default value stays.
    if (o.no_resolved) given.send_resolved = false;
    if (!o.remind_every.empty()) given.remind_every_sec = seconds_of(o.remind_every, "--remind-every", 1);
    config.policy = with_file_policy(config.policy, given);
    // given is applied a second time because the monitor's own values would otherwise cover it.
    // With 3 in [alerting] and 5 at a monitor, that monitor gets 5 and the rest 3; with
    // --failures-before-alert 2 all of them get 2.
    if (file != nullptr)
        for (const FileMonitor &m : file->monitors)
            config.policy_by_name[m.name] = with_file_policy(with_file_policy(config.policy, m.alert), given);
    if (!o.repost_every.empty()) config.repost_sec = seconds_of(o.repost_every, "--alertmanager-repost", 1);
    for (const std::string &argument : o.labels) {
        // Split at the first '=', so "team=a=b" has the key "team" and the value "a=b". Without a
        // '=' the key is the whole argument, and the test below refuses it.
        const std::size_t eq = argument.find('=');
        const std::string key = argument.substr(0, eq);
        if (eq == std::string::npos || !is_label_name(key))
            usage_error(
                fmt::format("--alert-label: '{}' is not KEY=VALUE with a label name for KEY", argument));
        if (is_own_label(key))
            usage_error(fmt::format("--alert-label: '{}' is set by uptimectl itself", key));
        const std::string value = argument.substr(eq + 1);
        // Replaces the file's instance; when the option is repeated, the last one stays.
        if (key == "instance") {
            config.context.instance = value;
            continue;
        }
        // The option's value wins over the file's.
        std::erase_if(config.context.labels, [&](const auto &l) { return l.first == key; });
        // As the old entry was erased first, a key appears once in labels, and of two options with
        // the same key the later one counts.
        config.context.labels.emplace_back(key, value);
    }
    if (config.receivers.empty()) {
        // Lists the options that have no effect without a receiver. At start they are an error, so
        // that nobody believes alerts are on; at a reload they are let through, since a file edit
        // may have removed the last receiver while the options stayed.
        const bool tuned = !o.headers.empty() || !o.labels.empty() || !o.remind_every.empty() ||
                           o.no_resolved || o.failures_before_alert || o.successes_before_resolve ||
                           !o.repost_every.empty();
        if (tuned && !reloading)
            usage_error(
                "the alerting options need a receiver: --alertmanager, --alert-webhook or "
                "--alert-slack-webhook");
        // A monitors file may name receivers at a reload: the alerts keep
        // counting until then.
        if (file == nullptr) return std::nullopt;
    }
    // Runs after the labels have been checked, which overrides_of relies on.
    if (file != nullptr) config.overridden = overrides_of(o, *file);
    // The fallback comes last, so it is used only when neither the file nor an option named an
    // instance.
    if (config.context.instance.empty()) config.context.instance = instance_of(dir);
    return config;
}

}  // namespace uptimectl
