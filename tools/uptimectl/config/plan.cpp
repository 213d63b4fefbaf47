// Matching file monitors to the engine's, and the engine calls that apply
// the difference.
#include "config/plan.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "config/duration.h"
#include "failure.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Names are the fallback key when make_plan matches monitors, so a name held twice would leave it
// open which monitor is meant. Grouping by name in a map puts the clashing monitors next to each
// other in the message, each with the id needed to tell them apart.
void refuse_duplicate_names(const std::vector<MonitorInfo> &current) {
    std::map<std::string, std::vector<const MonitorInfo *>> by_name;
    for (const MonitorInfo &m : current) by_name[m.name].push_back(&m);
    std::string listed;
    for (const auto &[name, monitors] : by_name) {
        if (monitors.size() < 2) continue;
        for (const MonitorInfo *m : monitors) listed += fmt::format("\n  {}  {}", m->id, m->name);
    }
    if (!listed.empty())
        throw Failure(
            "the monitors file names each monitor once, but these monitors share a name; delete or "
            "rename all but one of each first:" +
            listed);
}

// An empty result means the two agree, and make_plan keeps the monitor on that alone; any text at
// all makes it a replacement. Ids are not compared. A field added to FileMonitor needs its
// comparison here, or a change to it goes unnoticed.
std::string differences(const MonitorInfo &have, const FileMonitor &want) {
    std::vector<std::string> parts;
    if (have.name != want.name) parts.push_back(fmt::format("name '{}' -> '{}'", have.name, want.name));
    if (have.type != want.type)
        parts.push_back(
            fmt::format("type {} -> {}", monitor_type_name(have.type), monitor_type_name(want.type)));
    if (have.target != want.target) parts.push_back(fmt::format("target {} -> {}", have.target, want.target));
    if (have.interval_sec != want.interval_sec)
        parts.push_back(fmt::format("interval {} -> {}", format_duration(have.interval_sec),
                                    format_duration(want.interval_sec)));
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// Turns a nonzero engine result into a Failure. The engine's error text is fetched right here,
// before another engine call is made.
void check(int result, const std::string &doing) {
    if (result != 0) throw Failure(fmt::format("{}: {}", doing, uptime_last_error()));
}

std::string add_monitor(const FileMonitor &m) {
    // The engine writes the new monitor's id into this buffer, and the return copies it up to the
    // terminating zero.
    char id[UPTIME_ID_BUFFER_SIZE] = {};
    check(uptime_monitor_add(m.name.c_str(), m.type, m.target.c_str(), static_cast<int32_t>(m.interval_sec),
                             id),
          "adding " + m.name);
    return id;
}

}  // namespace

// Keep steps do not count as changes, so a plan of nothing but those, or of no steps at all, gives
// true unless the webhook differs.
bool Plan::changes_nothing() const noexcept {
    if (webhook_changes) return false;
    for (const PlanStep &s : steps)
        if (s.kind != StepKind::keep) return false;
    return true;
}

Plan make_plan(const MonitorFile &file, const std::vector<MonitorInfo> &current,
               const std::optional<std::string> &current_webhook) {
    refuse_duplicate_names(current);
    // Runs parallel to file.monitors: match[i] points into current, and null means no partner yet.
    // The claimed set holds the same pointers, so the name pass cannot give out a monitor that is
    // already taken.
    std::vector<const MonitorInfo *> match(file.monitors.size(), nullptr);
    std::set<const MonitorInfo *> claimed;
    // Ids first, so a monitor renamed in the file keeps its match even when
    // another file monitor now has its old name.
    for (std::size_t i = 0; i < file.monitors.size(); ++i) {
        if (!file.monitors[i].id) continue;
        for (const MonitorInfo &m : current)
            if (m.id == *file.monitors[i].id) {
                match[i] = &m;
                claimed.insert(&m);
            }
    }
    // The rest go by name, including those whose id is not in the table. Say the table holds id 1
    // named a, and the file has id 1 named b plus a monitor a without id: the first pass claims 1
    // for b, so a finds nothing free here and becomes an addition.
    for (std::size_t i = 0; i < file.monitors.size(); ++i) {
        if (match[i] != nullptr) continue;
        for (const MonitorInfo &m : current)
            if (m.name == file.monitors[i].name && claimed.count(&m) == 0) {
                match[i] = &m;
                claimed.insert(&m);
                break;
            }
    }

    Plan plan;
    // Whatever no file monitor claimed is deleted. apply_plan walks the steps in order, so their
    // order here is the order of the engine calls.
    for (const MonitorInfo &m : current)
        if (claimed.count(&m) == 0) plan.steps.push_back({StepKind::remove, m, std::nullopt, {}});
    // Held back so that replacements can go straight into the plan behind the deletions; each
    // group keeps the file's order.
    std::vector<PlanStep> added, kept;
    for (std::size_t i = 0; i < file.monitors.size(); ++i) {
        const FileMonitor &want = file.monitors[i];
        if (match[i] == nullptr) {
            added.push_back({StepKind::add, std::nullopt, want, {}});
            continue;
        }
        std::string changes = differences(*match[i], want);
        if (changes.empty())
            kept.push_back({StepKind::keep, *match[i], want, {}});
        else
            plan.steps.push_back({StepKind::replace, *match[i], want, std::move(changes)});
    }
    plan.steps.insert(plan.steps.end(), added.begin(), added.end());
    plan.steps.insert(plan.steps.end(), kept.begin(), kept.end());
    // Two unset URLs compare equal. A URL set in the engine but absent from the file is a change,
    // and the empty webhook then means clearing it.
    plan.webhook_changes = file.engine_webhook_url != current_webhook;
    plan.webhook = file.engine_webhook_url;
    return plan;
}

// Reads only the plan and calls no engine function. Each case dereferences just the optionals that
// make_plan fills for that kind: an addition has no current, a deletion no wanted.
std::vector<std::string> describe_plan(const Plan &plan) {
    std::vector<std::string> lines;
    for (const PlanStep &s : plan.steps) {
        switch (s.kind) {
            case StepKind::add:
                lines.push_back(fmt::format("add {} ({} {} every {})", s.wanted->name,
                                            monitor_type_name(s.wanted->type), s.wanted->target,
                                            format_duration(s.wanted->interval_sec)));
                break;
            case StepKind::remove:
                lines.push_back(fmt::format("delete {} (id {})", s.current->name, s.current->id));
                break;
            case StepKind::replace:
                // Shows the new name beside the old id, so a rename reads: replace b (id 1): name
                // 'a' -> 'b'.
                lines.push_back(
                    fmt::format("replace {} (id {}): {}", s.wanted->name, s.current->id, s.changes));
                break;
            case StepKind::keep:
                lines.push_back(fmt::format("keep {} (id {})", s.current->name, s.current->id));
                break;
        }
    }
    if (plan.webhook_changes)
        lines.push_back(plan.webhook ? "set the engine webhook to " + *plan.webhook
                                     : "clear the engine webhook");
    return lines;
}

// The first failing call leaves by exception: steps already carried out stay in the engine, and
// the lines gathered so far are not returned.
std::vector<std::string> apply_plan(const Plan &plan) {
    std::vector<std::string> lines;
    std::size_t added = 0, deleted = 0, replaced = 0, kept = 0;
    for (const PlanStep &s : plan.steps) {
        switch (s.kind) {
            case StepKind::remove:
                check(uptime_monitor_delete(s.current->id.c_str()), "deleting " + s.current->name);
                lines.push_back(fmt::format("deleted {} (id {})", s.current->name, s.current->id));
                ++deleted;
                break;
            case StepKind::replace: {
                // The engine cannot change a monitor in place: the new one
                // gets the old one's heartbeats, so its strip and uptime go on.
                const std::vector<HeartbeatInfo> beats = read_heartbeats(s.current->id, 0);
                // Comes after the read, which needs the old id, and before the add, so the old and
                // new monitor never stand in the table together.
                check(uptime_monitor_delete(s.current->id.c_str()), "replacing " + s.current->name);
                const std::string id = add_monitor(*s.wanted);
                // Each heartbeat keeps its original time, status and latency; only the monitor id
                // is new.
                for (const HeartbeatInfo &h : beats)
                    check(uptime_heartbeat_record(id.c_str(), static_cast<int32_t>(h.status), h.time,
                                                  h.latency_ms),
                          "carrying the heartbeats of " + s.wanted->name);
                lines.push_back(fmt::format("replaced {} (new id {}, was {}): {}; {} heartbeats carried over",
                                            s.wanted->name, id, s.current->id, s.changes, beats.size()));
                ++replaced;
                break;
            }
            case StepKind::add: {
                const std::string id = add_monitor(*s.wanted);
                lines.push_back(fmt::format("added {} (id {})", s.wanted->name, id));
                ++added;
                break;
            }
            // Counted without an engine call or a line of its own, unlike in describe_plan.
            case StepKind::keep:
                ++kept;
                break;
        }
    }
    if (plan.webhook_changes) {
        // A null pointer is how the engine is told to clear the URL.
        check(uptime_set_webhook_url(plan.webhook ? plan.webhook->c_str() : nullptr), "setting the webhook");
        lines.push_back(plan.webhook ? "set the engine webhook to " + *plan.webhook
                                     : "cleared the engine webhook");
    }
    // Added even when nothing changed. A replacement counts once, as replaced, though it took a
    // delete and an add: the rename example in make_plan ends with 1 added, 0 deleted, 1 replaced,
    // 0 unchanged.
    lines.push_back(
        fmt::format("{} added, {} deleted, {} replaced, {} unchanged", added, deleted, replaced, kept));
    return lines;
}

}  // namespace uptimectl
