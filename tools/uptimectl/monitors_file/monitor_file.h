// The monitors file: a TOML document with the engine's settings at the top
// and one [[monitor]] table per monitor. Reading it checks everything the
// engine would otherwise cut, refuse or misread, so that a file that reads
// without errors can be applied in full.
//
// Every key the file may hold is listed once, in the key tables of
// monitor_file.cpp; a key in no table is an error. A new setting is one more
// row there and one more member here.
#ifndef UPTIMECTL_MONITORS_FILE_MONITOR_FILE_H
#define UPTIMECTL_MONITORS_FILE_MONITOR_FILE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitors_file/maintenance_time.h"
#include "monitors_file/monitor_options.h"

namespace uptimectl {

// The engine's field sizes, less the terminating NUL, and its table size.
constexpr std::size_t MAX_NAME_BYTES = 127;
constexpr std::size_t MAX_TARGET_BYTES = 511;
constexpr std::size_t MAX_MONITORS = 128;
// The most monitors a file for a directory of several engines (shards) holds.
constexpr std::size_t MAX_SHARDED_MONITORS = 100'000;
// The shortest interval the file accepts.
constexpr int64_t MIN_INTERVAL_SEC = 1;

// Alert policy values; unset ones are taken from [alerting], then from
// uptimectl's defaults.
struct FileAlertPolicy {
    std::optional<int64_t> failures_before_alert;
    std::optional<int64_t> successes_before_resolve;
    std::optional<int64_t> remind_every_sec;
    std::optional<bool> send_resolved;
    std::optional<int64_t> flap_threshold;  // 0: never flapping
    std::optional<int64_t> flap_window_sec;
};

// One name of a monitor's depends_on, with where the file has it.
struct FileDependency {
    std::string name;
    int64_t line = 0;
    int64_t column = 0;
};

struct FileWebhook {
    std::string url;
    std::string format = "json";  // "json" or "slack"
    std::vector<std::pair<std::string, std::string>> headers;
};

// The [alerting] table: the policy's defaults and the receivers.
struct FileAlerting {
    FileAlertPolicy policy;
    std::vector<std::string> alertmanager;
    std::optional<int64_t> alertmanager_repost_sec;
    std::vector<std::pair<std::string, std::string>> labels;
    std::vector<FileWebhook> webhooks;      // [[alerting.webhook]]
    std::optional<int64_t> group_wait_sec;  // 0: every notice alone
};

struct FileMonitor {
    std::optional<std::string> id;
    std::string name;
    int32_t type = 0;
    std::string target;
    int64_t interval_sec = 60;
    FileAlertPolicy alert;                   // this monitor's own policy keys
    std::vector<FileDependency> depends_on;  // names of other monitors of the file, no cycle
    std::optional<std::string> group;        // kept on one host with its group when the file is split
    MonitorOptions options;                  // its check options, each with its place
    int64_t line = 0;                        // of its [[monitor]] header
};

// One [[maintenance]]: the monitors it quiets and either one span (start
// and end, Unix seconds) or a recurring one.
struct FileMaintenance {
    std::vector<FileDependency> monitors;  // names with their places; none with all
    bool all = false;
    std::optional<int64_t> start;
    std::optional<int64_t> end;
    std::optional<RecurringSpan> every;
    std::string reason;
    int64_t line = 0;  // of its [[maintenance]] header
};

struct MonitorFile {
    std::string source;  // the name messages give the file
    // Unset: no webhook, the engine's URL is cleared on apply.
    std::optional<std::string> engine_webhook_url;
    std::vector<FileMonitor> monitors;
    FileAlerting alerting;
    std::vector<FileMaintenance> maintenance;
};

struct FileError {
    int64_t line = 0;
    int64_t column = 0;
    std::string message;
};

// Parses and validates `text`; `source` names it in messages. Throws Failure
// listing every error as "SOURCE:LINE:COLUMN: message", one per line (a
// syntax error stops the reading at the first). More than `max_monitors`
// monitors is an error: one engine's table, unless the file is for shards.
MonitorFile parse_monitor_file(std::string_view text, const std::string &source,
                               std::size_t max_monitors = MAX_MONITORS);

// The same, as a list of errors rather than an exception; the file is only
// meaningful when the list is empty.
MonitorFile parse_monitor_file(std::string_view text, std::vector<FileError> &errors,
                               std::size_t max_monitors = MAX_MONITORS);

// The message parse_monitor_file throws for `errors` of the file `source`.
std::string file_errors_text(const std::string &source, const std::vector<FileError> &errors);
// Throws Failure listing `errors` of the file `source` as parse_monitor_file
// does; nothing when there is none.
void refuse_file_errors(std::vector<FileError> errors, const std::string &source);

// The engine's code for a type name in any case, or nothing.
std::optional<int32_t> monitor_type_code(std::string_view name);
// The upper-case name of a type code ("HTTP"), or the code as digits.
std::string monitor_type_name(int64_t code);

// Why `name: value` cannot go out as a header line of a request, or empty
// when it can: the name must be a token (letters, digits and
// !#$%&'*+-.^_`|~), and the value may hold no control character but tab,
// so that neither can end the line early and start another line or
// request. The text never repeats the value, which may be a secret. The
// command line and the monitors file both check their headers with it.
std::string header_problem(std::string_view name, std::string_view value);

// True when `key` may name a label: letters, digits and _, not starting
// with a digit or "__".
bool is_label_name(std::string_view key);
// True for the labels uptimectl sets on every alert itself.
bool is_own_label(std::string_view key);

constexpr std::size_t MAX_MONITOR_FILE_BYTES = 16u << 20;

// Reads a whole regular file of at most MAX_MONITOR_FILE_BYTES; throws
// Failure naming the path when it cannot, and at once, without waiting, for
// a FIFO, a device or anything else that is not a regular file.
std::string read_text_file(const std::string &path);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_MONITOR_FILE_H
