// Matching file monitors to the engine's, and the engine calls that apply
// the difference.
#include "monitors_file/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "failure.h"
#include "monitors_file/duration.h"
#include "session/engine_files.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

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

bool same_history(const std::vector<HeartbeatInfo> &a, const std::vector<HeartbeatInfo> &b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const HeartbeatInfo &x, const HeartbeatInfo &y) {
                          return x.time == y.time && x.status == y.status;
                      });
}

// Takes out of `table` the monitors that share a name with an earlier one
// that has heartbeats, and hold none or exactly its heartbeats: the copy
// that releases which replaced a monitor on an edit added before its
// predecessor left, when the process was killed in between. Edits are made
// in place now, but such a table may still be stored.
std::vector<MonitorInfo> take_leftovers(std::vector<MonitorInfo> &table, const HistoryOf &history) {
    std::map<std::string, std::size_t> first;
    std::map<std::size_t, std::vector<HeartbeatInfo>> first_beats;
    std::vector<MonitorInfo> kept, leftovers;
    for (MonitorInfo &m : table) {
        const auto [it, fresh] = first.emplace(m.name, kept.size());
        if (fresh) {
            kept.push_back(std::move(m));
            continue;
        }
        auto known = first_beats.find(it->second);
        if (known == first_beats.end())
            known = first_beats.emplace(it->second, history(kept[it->second].id)).first;
        // Two monitors that were never checked may be two the user made.
        const std::vector<HeartbeatInfo> beats = history(m.id);
        if (!known->second.empty() && (beats.empty() || same_history(beats, known->second)))
            leftovers.push_back(std::move(m));
        else
            kept.push_back(std::move(m));
    }
    table = std::move(kept);
    return leftovers;
}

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

void check(int result, const std::string &doing) {
    if (result != 0) throw Failure(fmt::format("{}: {}", doing, uptime_last_error()));
}

std::string add_monitor(const FileMonitor &m) {
    char id[UPTIME_ID_BUFFER_SIZE] = {};
    check(uptime_monitor_add(m.name.c_str(), m.type, m.target.c_str(), static_cast<int32_t>(m.interval_sec),
                             id),
          "adding " + m.name);
    return id;
}

}  // namespace

bool Plan::changes_nothing() const noexcept {
    if (webhook_changes) return false;
    for (const PlanStep &s : steps)
        if (s.kind != StepKind::keep) return false;
    return true;
}

Plan make_plan(const MonitorFile &file, const std::vector<MonitorInfo> &table,
               const std::optional<std::string> &current_webhook, const HistoryOf &history) {
    std::vector<MonitorInfo> current = table;
    const std::vector<MonitorInfo> leftovers = take_leftovers(
        current, history ? history : [](const std::string &id) { return read_heartbeats(id, 0); });
    refuse_duplicate_names(current);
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
    for (const MonitorInfo &m : leftovers)
        plan.steps.push_back({StepKind::remove, m, std::nullopt, {}, true});
    for (const MonitorInfo &m : current)
        if (claimed.count(&m) == 0) plan.steps.push_back({StepKind::remove, m, std::nullopt, {}});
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
            plan.steps.push_back({StepKind::change, *match[i], want, std::move(changes)});
    }
    plan.steps.insert(plan.steps.end(), added.begin(), added.end());
    plan.steps.insert(plan.steps.end(), kept.begin(), kept.end());
    plan.webhook_changes = file.engine_webhook_url != current_webhook;
    plan.webhook = file.engine_webhook_url;
    return plan;
}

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
                lines.push_back(fmt::format("delete {} (id {}){}", s.current->name, s.current->id,
                                            s.leftover ? ": left over from an interrupted edit" : ""));
                break;
            case StepKind::change:
                lines.push_back(
                    fmt::format("change {} (id {}): {}", s.wanted->name, s.current->id, s.changes));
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

PlanOutcome apply_plan(const Plan &plan, const std::string &dir) {
    PlanOutcome out;
    std::vector<std::string> &lines = out.lines;
    std::size_t added = 0, deleted = 0, changed = 0, kept = 0;
    for (const PlanStep &s : plan.steps) {
        if (s.kind != StepKind::remove) continue;
        check(uptime_monitor_delete(s.current->id.c_str()), "deleting " + s.current->name);
        remove_monitor_data(dir, {s.current->id});
        lines.push_back(fmt::format("deleted {} (id {})", s.current->name, s.current->id));
        out.gone_ids.push_back(s.current->id);
        ++deleted;
    }
    for (const PlanStep &s : plan.steps) {
        if (s.kind != StepKind::change) continue;
        const FileMonitor &m = *s.wanted;
        check(uptime_monitor_update(s.current->id.c_str(), m.name.c_str(), m.type, m.target.c_str(),
                                    static_cast<int32_t>(m.interval_sec)),
              "changing " + s.current->name);
        lines.push_back(fmt::format("changed {}: {}", m.name, s.changes));
        ++changed;
    }

    for (const PlanStep &s : plan.steps) {
        if (s.kind == StepKind::keep) ++kept;
        if (s.kind != StepKind::add) continue;
        const std::string id = add_monitor(*s.wanted);
        lines.push_back(fmt::format("added {} (id {})", s.wanted->name, id));
        ++added;
    }
    if (plan.webhook_changes) {
        check(uptime_set_webhook_url(plan.webhook ? plan.webhook->c_str() : nullptr), "setting the webhook");
        lines.push_back(plan.webhook ? "set the engine webhook to " + *plan.webhook
                                     : "cleared the engine webhook");
    }
    lines.push_back(
        fmt::format("{} added, {} deleted, {} changed, {} unchanged", added, deleted, changed, kept));
    return out;
}

}  // namespace uptimectl
