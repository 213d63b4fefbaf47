// Making a storage directory's monitors match a monitors file: the plan
// (which monitors are added, deleted, replaced or kept), its text for a dry
// run, and carrying it out through the engine.
#ifndef UPTIMECTL_CONFIG_PLAN_H
#define UPTIMECTL_CONFIG_PLAN_H

#include <optional>
#include <string>
#include <vector>

#include "config/monitor_file.h"
#include "session/view_parser.h"

namespace uptimectl {

enum class StepKind { add, remove, replace, keep };

struct PlanStep {
    StepKind kind = StepKind::keep;
    std::optional<MonitorInfo> current;  // remove, replace, keep
    std::optional<FileMonitor> wanted;   // add, replace, keep
    std::string changes;                 // replace: what differs, "target A -> B; interval 30s -> 1m"
};

struct Plan {
    std::vector<PlanStep> steps;  // deletions first, then replacements, then additions, then the rest
    bool webhook_changes = false;
    std::optional<std::string> webhook;  // the URL to set when webhook_changes; nothing clears it
    bool changes_nothing() const noexcept;
};

// The plan that makes `current` (the engine's table) and `current_webhook`
// match `file`. A file monitor whose id is in the table is that monitor;
// the others are matched by name. Throws Failure, changing nothing, when
// the table holds one name more than once (listing those monitors).
Plan make_plan(const MonitorFile &file, const std::vector<MonitorInfo> &current,
               const std::optional<std::string> &current_webhook);

// One line per step, for a dry run: "add NAME ...", "delete NAME (id ...)",
// "replace NAME (id ...): CHANGES", "keep NAME (id ...)", and the webhook.
std::vector<std::string> describe_plan(const Plan &plan);

// Carries the plan out on the running engine, one line per change made
// ("added NAME (id ...)", "deleted ...", "replaced NAME (new id ...) ...")
// and a closing count. A replaced monitor gets its predecessor's heartbeats
// recorded anew. Throws Failure with the engine's message when a call fails
// (which a plan made from a valid file on the same table does not meet).
std::vector<std::string> apply_plan(const Plan &plan);

}  // namespace uptimectl

#endif  // UPTIMECTL_CONFIG_PLAN_H
