// The monitor table's commands: add, list and delete.
#include <fmt/format.h>
#include <yyjson.h>

#include <climits>
#include <ctime>
#include <map>
#include <memory>

#include "base/owners.h"
#include "cli/across_shards.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "cli/request_checks.h"
#include "monitors_file/duration.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/monitor_options.h"
#include "monitors_file/target.h"
#include "output/human_format.h"
#include "output/table.h"
#include "output/text.h"
#include "session/engine_session.h"
#include "session/readback.h"
#include "session/stored_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Turns the add, list, delete and show commands into requests and their answers into terminal
// text. Each registration function binds CLI11 options to a shared option struct, and its callback
// passes that struct to the matching run function once parsing is over. The run functions build
// JSON arguments, send them through perform and escape the answer before printing it. For add, one
// flag table drives both the registration and the later conversion of the texts into typed
// options. For list, the shards' answers are merged first, and then the table and the alert notes
// are made from the merged monitors.
std::string render_monitors(const std::vector<MonitorInfo> &monitors, bool colour) {
    // The width comes from the whole list, so the monitors of all shards must be merged before
    // this call for the ids to line up.
    const std::size_t id_width = short_id_width(monitors);
    // Taken once, so that every row's relative time is measured from the same moment.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Table table(monitor_columns(
        {{"STATUS"}, {"LATENCY", Align::right}, {"LAST CHECK"}, {"UPTIME 90D", Align::right}, {"REASON"}}));
    for (const MonitorInfo &m : monitors) {
        // A status other than pending counts as a check even where last_check is 0. Without one,
        // the uptime cell shows "-" instead of a percentage, and format_latency is told that no
        // check stands behind the number.
        const bool checked = m.last_check != 0 || m.status != STATUS_PENDING;
        table.add_row(monitor_cells(m, id_width,
                                    {{status_word(m.status), status_colour(m.status)},
                                     {format_latency(m.latency_ms, checked)},
                                     {format_relative_time(m.last_check, now)},
                                     {checked ? format_percent(m.uptime_90d) : "-"},
                                     {m.status != STATUS_UP ? m.reason_text : ""}}));
    }
    return table.render(colour);
}

// The command line's flags of the check options: each sets one key, with
// its value, or with `fixed` for a flag that takes none.
struct OptionFlag {
    const char *flag;
    std::string_view key;
    const char *help;
    const char *fixed = nullptr;
};

// add_add_command registers a flag for each row, and options_of uses flag_of to name the flag in
// its errors. Each key must be one that find_option_key knows, because both callers dereference
// its result unchecked. A negative flag such as --no-tls-verify sets the positive key tls_verify
// to "false".
const OptionFlag OPTION_FLAGS[] = {
    {"--timeout", "timeout", "Give up on a check after DURATION in all (such as 2s or 1500ms)"},
    {"--connect-timeout", "connect_timeout", "Give up on connecting after DURATION"},
    {"--method", "method", "HTTP: the request's method, GET or HEAD"},
    {"--expect-status", "expect_status",
     "HTTP: a status code or range (200-299) that counts as up; repeatable, or several joined by commas"},
    {"--body-contains", "body_contains", "HTTP: down unless the body holds TEXT"},
    {"--body-lacks", "body_lacks", "HTTP: down when the body holds TEXT"},
    {"--body-regex", "body_regex", "HTTP: down unless the body matches the regular expression (RE2 syntax)"},
    {"--max-latency", "max_latency", "HTTP: down (slow) when the answer takes longer than DURATION"},
    {"--no-follow-redirects", "follow_redirects", "HTTP: judge a redirect itself rather than follow it",
     "false"},
    {"--max-redirects", "max_redirects", "HTTP: follow at most N redirects (0-50)"},
    {"--no-tls-verify", "tls_verify", "HTTP, TCP_PORT with --tls: accept a certificate that does not verify",
     "false"},
    {"--ca-file", "ca_file",
     "HTTP, TCP_PORT with --tls: trust the CA certificates in this file (an absolute path)"},
    {"--max-body", "max_body", "HTTP: read at most N bytes of the body"},
    {"--tls", "tls", "TCP_PORT: make a TLS handshake after connecting", "true"},
    {"--cert-expiry-warn", "cert_expiry_warn",
     "HTTP, TCP_PORT: warn when the certificate expires within DURATION"},
    {"--cert-expiry-down", "cert_expiry_down",
     "HTTP, TCP_PORT: down when the certificate expires within DURATION"},
    {"--record-type", "record_type", "DNS: ask for A, AAAA, CNAME, MX, TXT or NS records"},
    {"--expect", "expect", "DNS: a value that must be among the answers (repeatable)"},
    {"--dns-server", "server", "DNS: ask this server, ADDRESS[:PORT], instead of the system's resolver"},
};

// Finds the row by key with a linear scan. The keys in option_texts are put there from this same
// table by add_add_command, so reaching the throw means a programming mistake and not bad input.
const OptionFlag &flag_of(std::string_view key) {
    for (const OptionFlag &f : OPTION_FLAGS)
        if (f.key == key) return f;
    throw std::logic_error("no flag for an option key");
}

// The check options the command line gives, for a monitor of `type`.
MonitorOptions options_of(const AddOptions &opts, int32_t type) {
    // Goes through the collected texts key by key, then through the headers, which are kept in a
    // list of their own. The first problem ends the command through usage_error, so the caller
    // gets options only when every one was accepted.
    MonitorOptions options;
    for (const auto &[name, texts] : opts.option_texts) {
        // Registration makes an entry for every flag, given or not, so an empty list means the
        // flag was absent and the key must stay out of the result.
        if (texts.empty()) continue;
        const OptionKey &key = *find_option_key(name);
        const OptionFlag &flag = flag_of(name);
        if (!option_fits(key.types, type))
            usage_error(fmt::format("{}: option '{}' is for {}, not {}", flag.flag, name,
                                    option_types_text(key.types), monitor_type_name(type)));
        // One value gathers all the texts of a key, so a repeated list flag adds to it rather than
        // starting again.
        OptionValue value;
        for (const std::string &text : texts) {
            std::vector<std::string> parts{text};
            // Only status lists are split: "200-204,301" becomes "200-204" and "301". Any other
            // kind stays whole, so a comma in a --body-contains text is kept as part of the text.
            if (key.kind == OptionKind::status_list) parts = split_commas(text);
            for (const std::string &part : parts)
                if (const std::string why = read_option_text(key, part, value); !why.empty())
                    usage_error(fmt::format("{}: {}", flag.flag, why));
        }
        options.values.emplace(name, std::move(value));
    }
    // Headers do not pass through option_texts, so the loop above has not checked them against the
    // monitor's type.
    if (!opts.headers.empty() && !option_fits(TYPE_HTTP, type))
        usage_error(
            fmt::format("--header: option 'headers' is for HTTP monitors, not {}", monitor_type_name(type)));
    for (const std::string &h : opts.headers) {
        // The value may be a secret: the message repeats only the name.
        const std::size_t colon = h.find(':');
        // Without a colon this takes the whole text, since substr stops at the end of the string.
        // That text must not reach a message, which is why the missing colon is reported below
        // without quoting it.
        const std::string name = h.substr(0, colon);
        std::string value = colon == std::string::npos ? std::string() : h.substr(colon + 1);
        // Drops leading blanks, so "Accept: text/html" gives "text/html". For a value of nothing
        // but blanks, find_first_not_of returns npos and erase removes it all.
        value.erase(0, value.find_first_not_of(" \t"));
        if (colon == std::string::npos)
            usage_error("--header: a header is 'Name: value', and one given has no ':'");
        // The header is first judged alone, then against those already accepted. The second test
        // needs a "headers" entry, which exists only after the first header has been stored.
        std::string why = header_problem(name, value);
        if (why.empty())
            if (const auto given = options.values.find("headers"); given != options.values.end())
                why = option_header_problem(given->second.headers, name, value);
        if (!why.empty())
            usage_error(fmt::format("--header: '{}…' is not a 'Name: value' line: {}",
                                    name.substr(0, std::min<std::size_t>(name.size(), 40)), why));
        // The subscript creates the entry for the first header and appends to it for later ones,
        // so their order on the command line is kept.
        options.values["headers"].headers.push_back({name, value});
    }
    return options;
}

}  // namespace

// Splits at each comma and keeps empty parts: "200,204" gives "200" and "204", and "200," gives
// "200" and an empty part. The result has at least one part, even for an empty text.
std::vector<std::string> split_commas(const std::string &text) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        // On the last part comma is npos, and npos - start is still larger than what remains, so
        // substr takes the rest of the text.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// target_problem yields a message only for a target that does not suit the type; otherwise this
// returns without effect.
void refuse_unusable_target(int32_t type, const std::string &target) {
    if (auto problem = target_problem(type, target))
        usage_error(fmt::format("TARGET '{}': {}", target, *problem));
}

// Checks everything it can from the command line alone, then sends one "add" request to the shard
// chosen for the name and prints the id from the answer.
void run_add(const AddOptions &opts, GlobalOptions &global) {
    // The keys are the spellings that the TYPE option's transform produces, so the at() calls
    // below find their entry; at() would throw on any other text.
    static const std::map<std::string, int32_t> types{
        {"HTTP", HTTP}, {"TCP_PORT", TCP_PORT}, {"DNS", DNS}, {"PING", PING}};
    refuse_unstorable("NAME", opts.name, MAX_NAME_BYTES);
    refuse_unstorable("TARGET", opts.target, MAX_TARGET_BYTES);
    refuse_unusable_target(types.at(opts.type), opts.target);  // before the directory is opened
    const MonitorOptions options = options_of(opts, types.at(opts.type));
    JsonBuilder args;
    // The dependencies travel as one string with a name on each line, and as an empty string when
    // there are none. The options key is added only when at least one option was given.
    args.set("name", opts.name)
        .set("type", int64_t{types.at(opts.type)})
        .set("target", opts.target)
        .set("interval", int64_t{opts.interval})
        .set("depends_on", fmt::format("{}", fmt::join(opts.depends_on, "\n")))
        .set_bool("until_reload", opts.until_reload);
    if (!options.empty()) args.set("options", options_to_json(options));
    fmt::print("{}\n",
               escape_for_terminal(perform(shard_for_new(global, opts.name), "add", args).string_of("id")));
}

void add_add_command(CLI::App &app, GlobalOptions &global) {
    // Shared ownership is needed because this function returns before the command line is parsed.
    // The parser writes through references into the struct, and the callback's copy of the pointer
    // keeps it alive until then.
    auto opts = std::make_shared<AddOptions>();
    CLI::App *cmd = app.add_subcommand("add", "Add a monitor and print its id");
    cmd->add_option("NAME", opts->name, "Name shown in lists")->required();
    // The transform rewrites the input to the listed spelling, so "http" arrives in run_add as
    // "HTTP".
    cmd->add_option("TYPE", opts->type, "HTTP, TCP_PORT, DNS or PING (any case)")
        ->required()
        ->transform(CLI::IsMember({"HTTP", "TCP_PORT", "DNS", "PING"}, CLI::ignore_case));
    cmd->add_option("TARGET", opts->target, "URL, host:port or host name")->required();
    cmd->add_option("--interval", opts->interval, "Seconds between checks in 'run'")
        ->capture_default_str()
        ->check(CLI::Range(1, INT_MAX));
    // expected(1) lets each --depends-on take just one argument; a vector option could otherwise
    // swallow the positional arguments after it. TakeAll then gathers the repeats.
    cmd->add_option("--depends-on", opts->depends_on,
                    "NAME of a monitor this one depends on: while it is down, this one's alert does not open "
                    "(repeatable; kept by the running daemon's alerts)")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd->add_flag("--until-reload", opts->until_reload, UNTIL_RELOAD_HELP);
    for (const OptionFlag &f : OPTION_FLAGS) {
        // The subscript creates the key's list, and the parser or the flag's callback fills it
        // later through this reference. The entry must therefore not be removed before parsing is
        // done.
        std::vector<std::string> &texts = opts->option_texts[std::string(f.key)];
        if (f.fixed != nullptr) {
            const std::string fixed = f.fixed;
            // A flag without a value stores its fixed text as if it had been typed, so options_of
            // reads both sorts alike. Assigning rather than appending leaves one text however
            // often the flag is given.
            cmd->add_flag_callback(
                   f.flag, [&texts, fixed] { texts = {fixed}; }, f.help)
                ->group("Check options");
            continue;
        }
        CLI::Option *option = cmd->add_option(f.flag, texts, f.help)->group("Check options")->expected(1);
        const OptionKey &key = *find_option_key(f.key);
        const OptionKind kind = key.kind;
        // The placeholder shown in the help. A key with choices lists them joined by "|", and the
        // remaining kinds fall back to TEXT.
        option->type_name(kind == OptionKind::duration      ? "DURATION"
                          : kind == OptionKind::count       ? "N"
                          : kind == OptionKind::status_list ? "CODES"
                          : !key.choices.empty()            ? fmt::format("{}", fmt::join(key.choices, "|"))
                                                            : "TEXT");
        // List kinds keep every repeat. For the others the last one wins: "--timeout 2s --timeout
        // 5s" leaves just "5s", so options_of sees a single text.
        if (kind == OptionKind::status_list || kind == OptionKind::text_list)
            option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        else
            option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    cmd->add_option("--header", opts->headers,
                    "HTTP: send the request header 'Name: value' (repeatable; the value is never shown)")
        ->group("Check options")
        ->type_name("'NAME: VALUE'")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    cmd->callback([opts, &global] { run_add(*opts, global); });
}

namespace {

// Beneath the table: each monitor's dependencies and flapping, as the
// running alerts see them ("alerts" of the answer, by monitor id).
std::string alert_lines(const std::vector<MonitorInfo> &monitors, const std::string &notes) {
    // Notes that are empty or not valid JSON give a null document, and the object test below then
    // returns no lines. The yyjson getters accept null, so absent keys need no checks of their
    // own.
    ue::YyjsonDoc doc(yyjson_read(notes.data(), notes.size(), 0));
    yyjson_val *root = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "monitors") : nullptr;
    if (!yyjson_is_obj(root)) return {};
    // Collects the strings of a JSON array and skips other elements; an absent list gives an empty
    // vector.
    auto names = [](yyjson_val *list) {
        std::vector<std::string> out;
        std::size_t i = 0, count = 0;
        yyjson_val *v = nullptr;
        yyjson_arr_foreach(list, i, count, v) if (yyjson_is_str(v)) out.emplace_back(yyjson_get_str(v));
        return out;
    };
    std::string out;
    for (const MonitorInfo &m : monitors) {
        yyjson_val *note = yyjson_obj_get(root, m.id.c_str());
        // A monitor without a note gets no line, and a note whose monitor was filtered out of the
        // list is not looked up at all.
        if (!yyjson_is_obj(note)) continue;
        std::vector<std::string> parts;
        const std::vector<std::string> parents = names(yyjson_obj_get(note, "depends_on"));
        const std::vector<std::string> down = names(yyjson_obj_get(note, "held_by"));
        if (!parents.empty()) parts.push_back(fmt::format("depends on {}", fmt::join(parents, ", ")));
        // The parents that are down are named only while this monitor's own status is 0. One
        // parent reads "down — db is down", two read "down — db, dns are down".
        if (!down.empty() && m.status == 0)
            parts.push_back(
                fmt::format("down — {} {} down", fmt::join(down, ", "), down.size() == 1 ? "is" : "are"));
        if (yyjson_get_bool(yyjson_obj_get(note, "flapping"))) parts.push_back("flapping");
        if (yyjson_get_bool(yyjson_obj_get(note, "maintenance"))) parts.push_back("in maintenance");
        // The parts share one line, such as "  api: depends on db; flapping". The newline is added
        // after escaping so that it stays a real line break.
        if (!parts.empty())
            out += escape_for_terminal(fmt::format("  {}: {}", m.name, fmt::join(parts, "; "))) + "\n";
    }
    // The heading appears only when at least one monitor has something to say.
    return out.empty() ? out : "Alerts:\n" + out;
}

}  // namespace

void run_list(const ListOptions &opts, GlobalOptions &global) {
    // Every shard's table, one after another (a directory without shards
    // is its one shard).
    std::vector<std::string> views;
    std::vector<MonitorInfo> monitors;
    std::string hidden;  // why a view hides its table
    std::string alerts;
    for (const GlobalOptions &shard : every_shard(global)) {
        const Answer answer = perform(shard, "list", JsonBuilder());
        // The filter is applied to the JSON view before it is parsed, so --json and the table
        // select the same monitors.
        views.push_back(filter_monitors_view(answer.string_of("view"), opts.filter));
        // The first shard with a reason for hiding its table supplies the message.
        if (hidden.empty()) hidden = answer.string_of("hidden");
        if (alerts.empty()) alerts = answer.string_of("alerts");
        std::vector<MonitorInfo> listed = parse_monitors(views.back());
        yyjson_val *reasons = yyjson_obj_get(answer.result, "reasons");
        size_t idx, max;
        yyjson_val *item;
        // Reasons come beside the view and are joined to it by id. One whose monitor the filter
        // removed matches nothing and is dropped; without a "reasons" list the loop does not run.
        yyjson_arr_foreach(reasons, idx, max, item) {
            for (MonitorInfo &m : listed)
                if (m.id == json_string(item, "id")) {
                    m.reason = json_string(item, "reason");
                    m.reason_text = json_string(item, "reason_text");
                }
        }
        monitors.insert(monitors.end(), listed.begin(), listed.end());
    }
    if (opts.json) {
        // A single view is passed on as it is, which keeps the output unchanged for an unsharded
        // directory; several are joined into one array.
        const std::string view = views.size() == 1 ? views.front() : join_json_arrays(views);
        fmt::print("{}\n", escape_for_terminal_keeping_backslashes(view));
        // With --json the view is printed before the failure, so a script gets both the output and
        // the error. The table form below fails before it prints a table.
        if (!hidden.empty()) throw Failure(hidden);
        return;
    }
    if (!hidden.empty()) throw Failure(hidden);
    if (monitors.empty()) {
        // An empty table and a filter without matches look alike here, so the filter decides which
        // message is true.
        if (opts.filter.selects_all())
            fmt::print("No monitors yet. Add one with: uptimectl add NAME TYPE TARGET\n");
        else
            fmt::print("No monitor matches.\n");
        return;
    }
    fmt::print("{}", render_monitors(monitors, colour_enabled()));
    fmt::print("{}", alert_lines(monitors, alerts));
}

void add_list_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ListOptions>();
    CLI::App *cmd = app.add_subcommand("list", "List the monitors with their status and uptime");
    cmd->add_flag("--json", opts->json,
                  "Print the engine's monitors view unchanged (but for --filter and --down)");
    cmd->add_option("--filter", opts->filter.text,
                    "Only the monitors whose name or target holds TEXT (any case), or with *, ? or [ "
                    "matches it whole as a glob");
    cmd->add_flag("--down", opts->filter.down_only, "Only the monitors whose latest result is down");
    cmd->callback([opts, &global] { run_list(*opts, global); });
}

void run_delete(const DeleteOptions &opts, GlobalOptions &global) {
    JsonBuilder args;
    // The id goes out as it was typed; the answer's "id" and "name" are what gets printed.
    args.set("id", opts.id).set_bool("keep_data", opts.keep_data).set_bool("until_reload", opts.until_reload);
    const Answer deleted = perform(shard_of_monitor(global, opts.id), "delete", args);
    const std::string name = deleted.string_of("name");
    const std::string full = deleted.string_of("id");
    // An answer whose name equals its id has no separate name to show, so the id is printed once
    // instead of twice.
    if (name == full)  // found without the view
        fmt::print("Deleted {}\n", escape_for_terminal(full));
    else
        fmt::print("Deleted {} ({})\n", escape_for_terminal(name), escape_for_terminal(full));
}

void add_delete_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<DeleteOptions>();
    CLI::App *cmd = app.add_subcommand("delete", "Delete a monitor");
    cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP)->required();
    cmd->add_flag("--keep-data", opts->keep_data, "Keep the monitor's heartbeat file (data/ID/) on disk");
    cmd->add_flag("--until-reload", opts->until_reload, UNTIL_RELOAD_HELP);
    cmd->callback([opts, &global] { run_delete(*opts, global); });
}

void run_show(const ShowOptions &opts, GlobalOptions &global) {
    JsonBuilder args;
    args.set("id", opts.id);
    const std::string view = perform(global, "show", args).string_of("view");
    if (opts.json) {
        fmt::print("{}\n", escape_for_terminal_keeping_backslashes(view));
        return;
    }
    const ue::YyjsonDoc doc(yyjson_read(view.data(), view.size(), 0));
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    // Covers both an answer that does not parse and one whose root is not an object, before any
    // field is read.
    if (!yyjson_is_obj(root)) throw Failure(fmt::format("no view of monitor '{}'", opts.id));
    // A view without a status is shown as pending.
    const int64_t status = json_int(root, "status", STATUS_PENDING);
    std::string out =
        fmt::format("id        {}\nname      {}\ntype      {}\ntarget    {}\ninterval  {}\n",
                    json_string(root, "id"), json_string(root, "name"), json_string(root, "type_name"),
                    json_string(root, "target"), format_duration(json_int(root, "interval_sec", 0)));
    out += fmt::format("status    {}", status_word(status));
    // The reason is added only for a monitor that is not up, and this row is left open until the
    // newline below.
    if (const std::string why = json_string(root, "reason_text"); status != STATUS_UP && !why.empty())
        out += fmt::format(" ({})", why);
    out += "\n";
    std::size_t length = 0;
    yyjson_val *options = yyjson_obj_get(root, "options");
    // yyjson_val_write allocates its text, so the wrapper owns it and must outlive the string_view
    // made from it. Without an options object it holds null, and options_from_json gets an empty
    // view.
    const ue::YyjsonText text(yyjson_is_obj(options) ? yyjson_val_write(options, 0, &length) : nullptr);
    // The view masks header values already; describe_options masks them again.
    const std::vector<std::string> parts =
        describe_options(options_from_json(text ? std::string_view(text.get(), length) : std::string_view()));
    // The first option shares the line with its label; the others are indented by ten spaces, the
    // width of the label column.
    out += fmt::format("options   {}\n", parts.empty() ? "none (the engine's defaults)" : parts[0]);
    for (std::size_t i = 1; i < parts.size(); ++i) out += fmt::format("          {}\n", parts[i]);
    if (const std::string refused = json_string(root, "options_error"); !refused.empty())
        out += fmt::format(
            "          refused by the engine ({}): every check is down until they are set again\n", refused);
    // Escaping line by line keeps the row breaks made above as real newlines. Everything appended
    // to out must end in a newline: without one, end would be npos, start would wrap to 0 and the
    // loop would not finish.
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        fmt::print("{}\n", escape_for_terminal(std::string_view(out).substr(start, end - start)));
        start = end + 1;
    }
}

void add_show_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ShowOptions>();
    CLI::App *cmd =
        app.add_subcommand("show", "Show one monitor with its check options (header values masked)");
    cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP)->required();
    cmd->add_flag("--json", opts->json, "Print the engine's view of the monitor unchanged");
    cmd->callback([opts, &global] { run_show(*opts, global); });
}

}  // namespace uptimectl
