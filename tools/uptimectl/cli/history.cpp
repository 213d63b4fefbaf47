// history (a monitor's recent heartbeats as a status strip and a table) and
// record (a result measured by the caller).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/across_shards.h"
#include "cli/commands.h"
#include "cli/daemon.h"
#include "output/human_format.h"
#include "output/table.h"
#include "output/terminal.h"
#include "output/text.h"
#include "session/engine_session.h"
#include "session/readback.h"
#include "session/stored_table.h"
#include "session/view_parser.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Heartbeats shown in the status strip, newest at the right.
constexpr int32_t STRIP_LENGTH = 60;

// `beats` must run from oldest to newest, because both loops below take their share from the end
// of the vector. The strip and the table are cut separately: `limit` shortens only the table,
// while the strip shows as many as 60 heartbeats whatever the limit.
std::string render_history(const MonitorInfo &m, const std::vector<HeartbeatInfo> &beats, int32_t limit,
                           bool colour) {
    std::string out = m.name == m.id
                          ? fmt::format("{}\n", escape_for_terminal(m.id))  // found without the view
                          : fmt::format("{}  {} {}  uptime 90d: {}\n", escape_for_terminal(m.name),
                                        escape_for_terminal(m.type_name), escape_for_terminal(m.target),
                                        format_percent(m.uptime_90d));
    if (beats.empty()) return out + "No heartbeats yet.\n";

    // With 100 heartbeats the strip is 60 long and the loop runs from index 40 to 99; with 5 it
    // runs from 0 to 4. The strip is at most beats.size(), so the unsigned subtraction cannot
    // wrap.
    const std::size_t strip = std::min<std::size_t>(beats.size(), STRIP_LENGTH);
    for (std::size_t i = beats.size() - strip; i < beats.size(); ++i)
        out += status_block(beats[i].status, colour);
    out += fmt::format("  last {} {}, oldest first\n\n", strip, strip == 1 ? "check" : "checks");

    // A limit of 0 has to be caught before the minimum is taken, which would otherwise leave an
    // empty table. With 60 heartbeats and a limit of 20, rows is 20 and the table starts at index
    // 40.
    const std::size_t rows =
        limit <= 0 ? beats.size() : std::min(beats.size(), static_cast<std::size_t>(limit));
    // Read once, so that every age in the table is measured from the same moment.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    Table table({{"TIME"}, {"AGO"}, {"STATUS"}, {"LATENCY", Align::right}, {"REASON"}});
    for (std::size_t i = beats.size() - rows; i < beats.size(); ++i) {
        const HeartbeatInfo &h = beats[i];
        table.add_row({{format_local_time(h.time)},
                       {format_relative_time(h.time, now)},
                       {status_word(h.status), status_colour(h.status)},
                       {format_latency(h.latency_ms, true)},
                       {h.reason_text}});
    }
    return out + table.render(colour);
}

// "up", "down", "pending" in any case, or a status code.
std::optional<int32_t> parse_status(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, and a plain char above 127 can be negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    if (text == "up") return STATUS_UP;
    if (text == "down") return STATUS_DOWN;
    if (text == "pending") return STATUS_PENDING;
    int32_t code = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    // The number must fill the whole text: "1x" stops before the end, and an empty text or a value
    // too large for int32_t sets an error. std::from_chars takes no leading space or plus sign, so
    // "+1" is refused as well.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return code;
}

}  // namespace

void run_history(const HistoryOptions &opts, GlobalOptions &global) {
    // A limit of 20 still fetches 60, enough to fill the strip, and render_history then cuts the
    // table to 20 rows; a limit of 200 fetches 200. JSON output has no strip, and 0 or less means
    // all, so in both cases the limit goes through as given.
    const int32_t fetch = opts.json || opts.limit <= 0 ? opts.limit : std::max(opts.limit, STRIP_LENGTH);
    JsonBuilder args;
    args.set("id", opts.id).set("limit", int64_t{fetch}).set_bool("reasons", !opts.json);
    const Answer answer = perform(shard_of_monitor(global, opts.id), "history", args);
    if (opts.json) {
        fmt::print("{}\n", escape_for_terminal_keeping_backslashes(answer.string_of("heartbeats")));
        return;
    }
    MonitorInfo m;
    m.id = answer.string_of("id");
    m.name = answer.string_of("name");
    m.type_name = answer.string_of("type_name");
    m.target = answer.string_of("target");
    m.uptime_90d = json_real(answer.result, "uptime_90d", 100.0);
    fmt::print("{}", render_history(m, parse_heartbeats(answer.string_of("heartbeats")), opts.limit,
                                    colour_enabled()));
}

// CLI11 runs the callback during the parse, after this function has returned, so the lambda shares
// ownership of the options that the parser fills. `global` is captured by reference and must
// outlive the parse.
void add_history_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<HistoryOptions>();
    CLI::App *cmd = app.add_subcommand("history", "Show a monitor's recent heartbeats");
    cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP)->required();
    cmd->add_option("--limit", opts->limit, "Newest heartbeats to show; 0 for all")->capture_default_str();
    cmd->add_flag("--json", opts->json, "Print the engine's heartbeats view unchanged");
    cmd->callback([opts, &global] { run_history(*opts, global); });
}

void run_record(const RecordOptions &opts, GlobalOptions &global) {
    const std::optional<int32_t> status = parse_status(opts.status);
    // This call must not return, because *status is read unconditionally below.
    if (!status) usage_error("STATUS must be up, down, pending or a status code, not '" + opts.status + "'");
    // time_given tells an explicit --time 0 from no option at all. Keeping the value in `when`
    // makes the printed line show the same second that was sent.
    const int64_t when = opts.time_given ? opts.time : static_cast<int64_t>(std::time(nullptr));
    JsonBuilder args;
    args.set("id", opts.id)
        .set("status", int64_t{*status})
        .set("time", when)
        .set("latency", opts.latency)
        .set("reason_text", opts.reason);
    const Answer recorded = perform(shard_of_monitor(global, opts.id), "record", args);
    fmt::print("Recorded {} for {} at {}\n", status_word(*status),
               escape_for_terminal(recorded.string_of("name")), format_local_time(when));
}

void add_record_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<RecordOptions>();
    CLI::App *cmd = app.add_subcommand("record", "Record a result measured elsewhere");
    cmd->add_option("ID", opts->id, MONITOR_ARGUMENT_HELP)->required();
    cmd->add_option("STATUS", opts->status, "up, down, pending or a status code")->required();
    CLI::Option *time = cmd->add_option("--time", opts->time, "Unix seconds of the result (default: now)");
    cmd->add_option("--latency", opts->latency, "Latency in milliseconds")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &text) {
                double v = 0.0;
                const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
                // std::from_chars also reads "inf" and "nan", and infinity would pass the v >= 0
                // test, hence the isfinite check. Comparing `end` refuses trailing text such as
                // "12ms".
                const bool ok =
                    error == std::errc() && end == text.data() + text.size() && std::isfinite(v) && v >= 0;
                // To CLI11 an empty string means the value is accepted; other text is the error
                // shown.
                return ok ? std::string() : std::string("must be a finite number of milliseconds, 0 or more");
            },
            "MS"));
    cmd->add_option("--reason", opts->reason,
                    "Why the result is what it is, kept with it (at most 63 bytes are kept; default: "
                    "\"recorded by the host\")");
    cmd->callback([opts, time, &global] {
        // The count is known only once parsing is done, so it is read in the callback.
        opts->time_given = time->count() > 0;
        run_record(*opts, global);
    });
}

}  // namespace uptimectl
