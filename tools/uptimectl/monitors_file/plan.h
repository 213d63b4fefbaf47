// Making a storage directory's monitors match a monitors file: the plan
// (which monitors are added, deleted, changed or kept), its text for a dry
// run, and carrying it out through the engine.
#ifndef UPTIMECTL_MONITORS_FILE_PLAN_H
#define UPTIMECTL_MONITORS_FILE_PLAN_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "monitors_file/monitor_file.h"
#include "monitors_file/monitor_options.h"
#include "session/view_parser.h"

namespace uptimectl {

enum class StepKind { add, remove, change, keep };

struct PlanStep {
    StepKind kind = StepKind::keep;
    std::optional<MonitorInfo> current;  // remove, change, keep
    std::optional<FileMonitor> wanted;   // add, change, keep
    std::string changes;                 // change: what differs, "target A -> B; interval 30s -> 1m"
    // remove: a half-made copy beside the monitor of the same name (no
    // heartbeats, or the same ones), as a kill during an edit by a release
    // that replaced monitors could leave it.
    bool leftover = false;
    // add, change: the options to set, as the engine's JSON object with the
    // stored header values filled in, when the monitor's options change.
    std::optional<std::string> options_json{};
};

struct Plan {
    std::vector<PlanStep> steps;  // deletions first, then changes, then additions, then the rest
    bool webhook_changes = false;
    std::optional<std::string> webhook;  // the URL to set when webhook_changes; nothing clears it
    std::string source;                  // the file's name in messages
    bool changes_nothing() const noexcept;
};

// The plan that makes `current` (the engine's table) and `current_webhook`
// match `file`. A file monitor whose id is in the table is that monitor;
// the others are matched by name. A monitor that shares its name with an
// earlier one that has heartbeats, and holds none or exactly those, is what
// an edit by a release that replaced monitors left when it was killed: it
// is deleted, and the earlier one is the monitor of that name. Throws Failure, changing nothing, when the
// table holds one name more than once otherwise (listing those monitors),
// and when a header the file writes as SECRET_PLACEHOLDER has no stored
// value to keep (FILE:LINE:COLUMN of each). `current` carries each
// monitor's stored options (MonitorInfo::options_json).
// `history` gives a monitor's heartbeats, oldest first; unset, the running
// engine's.
using HistoryOf = std::function<std::vector<HeartbeatInfo>(const std::string &id)>;
Plan make_plan(const MonitorFile &file, const std::vector<MonitorInfo> &current,
               const std::optional<std::string> &current_webhook, const HistoryOf &history = {});

// One line per step, for a dry run: "add NAME ...", "delete NAME (id ...)",
// "change NAME (id ...): CHANGES", "keep NAME (id ...)", and the webhook.
std::vector<std::string> describe_plan(const Plan &plan);

// What carrying a plan out did.
struct PlanOutcome {
    std::vector<std::string> lines;
    std::vector<std::string> gone_ids;  // the monitors that left the table
};

// Carries the plan out on the running engine of storage directory `dir`,
// one line per change made ("added NAME (id ...)", "deleted ...",
// "changed NAME: CHANGES") and a closing count. A changed monitor is edited
// in place: its id, heartbeats and uptime stay. The deletions, changes and
// additions go into one batch of the table, so each file is written once
// and a process killed at any moment leaves the table as it was or as the
// file wants it; deletions come first, so that the additions find the
// places they free. Each monitor's data directory is removed once the
// engine has saved the table without it (remove_monitor_data); gone_ids
// lets the caller try again once the whole table is confirmed on disk.
// Throws Failure with the engine's message when a call fails: before the
// batch's commit went through, the table is as it was in memory and on
// disk; the webhook, set after it, leaves the table's changes made.
// A monitor's new options are set in the same batch, right after its
// update or add; the engine's refusal of one names the file's place of
// the key it refuses ("FILE:LINE:COLUMN: ..."), and nothing is changed.
// With `dry`, every call is made and the batch is then given up: the
// engine's own checks of the plan run and nothing changes; the outcome has
// no lines.
PlanOutcome apply_plan(const Plan &plan, const std::string &dir, bool dry = false);

// What the engine alone refuses of the file's check options (a body_regex
// that does not compile, a body key with method HEAD), each at the place of
// the key its message names: asked of a scratch engine in a temporary
// directory, removed again, for commands that start no engine of their own
// (check-config, a dry run with no daemon). Must not be called while this
// process runs an engine. Nothing when no engine can be started there.
std::vector<FileError> engine_option_refusals(const MonitorFile &file);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORS_FILE_PLAN_H
