// Matching file monitors to the engine's, and the engine calls that apply
// the difference.
#include "monitors_file/plan.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "failure.h"
#include "monitors_file/duration.h"
#include "session/engine_files.h"
#include "session/table_batch.h"
#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Matching by name needs each name to stand for one stored monitor. Every monitor of a shared name
// is listed with its id, so the user can tell them apart. It has to run after take_leftovers,
// which removes the duplicates that can be resolved without asking.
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

// Compares time and status pairwise and in order; lists of different length differ. Two empty
// lists count as equal, so the caller has to rule that case out itself.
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
    // Both maps refer to a monitor by its index in `kept`, not by pointer, because `kept` may move
    // its elements as it grows.
    std::map<std::string, std::size_t> first;
    std::map<std::size_t, std::vector<HeartbeatInfo>> first_beats;
    std::vector<MonitorInfo> kept, leftovers;
    for (MonitorInfo &m : table) {
        const auto [it, fresh] = first.emplace(m.name, kept.size());
        if (fresh) {
            kept.push_back(std::move(m));
            continue;
        }
        // Histories are read only when a name repeats, and the first monitor's is read once
        // however many others share its name.
        auto known = first_beats.find(it->second);
        if (known == first_beats.end())
            known = first_beats.emplace(it->second, history(kept[it->second].id)).first;
        // Two monitors that were never checked may be two the user made.
        const std::vector<HeartbeatInfo> beats = history(m.id);
        // Say the first monitor has three heartbeats: a second with none, or with the same three,
        // is a leftover. One with two of them stays in `kept`, and refuse_duplicate_names then
        // stops the plan.
        if (!known->second.empty() && (beats.empty() || same_history(beats, known->second)))
            leftovers.push_back(std::move(m));
        else
            kept.push_back(std::move(m));
    }
    table = std::move(kept);
    return leftovers;
}

// The text also decides the step: make_plan keeps the monitor when it is empty and changes it
// otherwise. A difference left out here would therefore never be applied.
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
    for (std::string &part : option_differences(options_from_json(have.options_json), want.options))
        parts.push_back(std::move(part));
    // Without this part, a monitor whose file entry equals its stored one would become a keep
    // step, and its refused options would never be sent again. When something else differs the
    // step is a change already, so the reason is not added.
    if (!have.options_error.empty() && parts.empty())
        parts.push_back(
            fmt::format("options set again (the stored ones are refused: {})", have.options_error));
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

// The place in the file of the key the engine's message names first (it
// quotes it), else of the monitor's own table.
OptionPlace place_of(const std::string &message, const FileMonitor &m) {
    // Quoted pieces are taken in pairs of quotes, and the first that the file sets as an option
    // wins. In a message such as `"abc" is no value of "timeout"`, "abc" has no place, so the
    // search goes on after its closing quote and finds "timeout". An unpaired quote ends the
    // search.
    for (std::size_t open = message.find('"'); open != std::string::npos;) {
        const std::size_t close = message.find('"', open + 1);
        if (close == std::string::npos) break;
        const auto at = m.options.places.find(message.substr(open + 1, close - open - 1));
        if (at != m.options.places.end()) return at->second;
        open = message.find('"', close + 1);
    }
    return {m.line, 1};
}

// The engine's reason for refusing `json` for monitor `id`, or "" when it
// takes it.
std::string options_refusal(const std::string &id, const std::string &json) {
    char message[UPTIME_OPTIONS_MESSAGE_SIZE] = {};
    if (uptime_monitor_set_options(id.c_str(), json.c_str(), message) == 0) return {};
    // The engine may refuse without filling the buffer, which starts zeroed; its last error then
    // gives the reason.
    return message[0] != '\0' ? message : uptime_last_error();
}

// The refusal as the file's error at the place of the key it names.
FileError refusal_error(const std::string &why, const FileMonitor &m) {
    const OptionPlace at = place_of(why, m);
    return {at.line, at.column, fmt::format("the engine refuses the options of {}: {}", m.name, why)};
}

// Used while applying, where the first refusal ends the run: the throw leaves apply_plan before
// its commit. engine_option_refusals gathers the same refusals for a whole file instead.
void set_options(const std::string &id, const std::string &json, const FileMonitor &m,
                 const std::string &source) {
    const std::string why = options_refusal(id, json);
    if (why.empty()) return;
    const FileError e = refusal_error(why, m);
    throw Failure(fmt::format("{}:{}:{}: {}", source, e.line, e.column, e.message));
}

// The options to set for `want` over the stored `have` (none for a new
// monitor), or nothing when they stay; a kept header with no stored value
// is an error at its place.
// `refused`: the engine refuses the stored options, which are set again
// even when the file holds the same.
std::optional<std::string> options_to_set(const MonitorOptions &have, const FileMonitor &want, bool fresh,
                                          bool refused, const std::string &source,
                                          std::vector<std::string> &errors) {
    if (!refused && same_options(have, want.options)) return std::nullopt;
    std::string missing;
    // `have` supplies the values of headers the file keeps as stored. The JSON can be used only if
    // `missing` is still empty afterwards.
    std::string json = options_to_json(want.options, &have, &missing);
    if (missing.empty()) return json;
    // A name in `missing` comes from a header of `want` with no value, so the "headers" key is
    // present and the search finds an entry to take the place from.
    const auto &headers = want.options.values.at("headers").headers;
    const auto header = std::find_if(headers.begin(), headers.end(),
                                     [&](const OptionHeader &h) { return h.name == missing; });
    errors.push_back(
        fmt::format("{}:{}:{}: header '{}' is \"{}\", which keeps the stored value, but {} has {}", source,
                    header->line, header->column, missing, SECRET_PLACEHOLDER, want.name,
                    fresh ? "nothing stored yet: it is new" : "no such header stored"));
    // The result is the same as for options that stay, so the caller must look at `errors` before
    // using the plan.
    return std::nullopt;
}

}  // namespace

bool Plan::changes_nothing() const noexcept {
    if (webhook_changes) return false;
    // A leftover to be deleted is a remove step, so a plan holding nothing else still counts as a
    // change.
    for (const PlanStep &s : steps)
        if (s.kind != StepKind::keep) return false;
    return true;
}

Plan make_plan(const MonitorFile &file, const std::vector<MonitorInfo> &table,
               const std::optional<std::string> &current_webhook, const HistoryOf &history) {
    // A copy, since take_leftovers takes monitors out of it. From the matching on, `match` and
    // `claimed` hold pointers into `current`, so it must not be resized or reordered after that.
    std::vector<MonitorInfo> current = table;
    const std::vector<MonitorInfo> leftovers = take_leftovers(
        current, history ? history : [](const std::string &id) { return read_heartbeats(id, 0); });
    refuse_duplicate_names(current);
    std::vector<const MonitorInfo *> match(file.monitors.size(), nullptr);
    std::set<const MonitorInfo *> claimed;
    // Ids first, so a monitor renamed in the file keeps its match even when
    // another file monitor now has its old name.
    for (std::size_t i = 0; i < file.monitors.size(); ++i) {
        // An id that no stored monitor has leaves the match empty, and the monitor is then looked
        // up by name below.
        if (!file.monitors[i].id) continue;
        for (const MonitorInfo &m : current)
            if (m.id == *file.monitors[i].id) {
                match[i] = &m;
                claimed.insert(&m);
            }
    }
    for (std::size_t i = 0; i < file.monitors.size(); ++i) {
        if (match[i] != nullptr) continue;
        // Suppose the table holds A named "web", and the file gives id A the name "old-web" and
        // lists a new "web" without an id. A was claimed above, so the new "web" finds no match
        // and is added instead of taking over A.
        for (const MonitorInfo &m : current)
            if (m.name == file.monitors[i].name && claimed.count(&m) == 0) {
                match[i] = &m;
                claimed.insert(&m);
                break;
            }
    }

    Plan plan;
    // Leftovers are no longer in `current`, so no file monitor can match one. The last field marks
    // them, which lets describe_plan say why they go.
    for (const MonitorInfo &m : leftovers)
        plan.steps.push_back({StepKind::remove, m, std::nullopt, {}, true});
    // A stored monitor that the file does not claim, by id or by name, is deleted: the file
    // describes the whole table.
    for (const MonitorInfo &m : current)
        if (claimed.count(&m) == 0) plan.steps.push_back({StepKind::remove, m, std::nullopt, {}});
    std::vector<PlanStep> added, kept;
    std::vector<std::string> errors;
    for (std::size_t i = 0; i < file.monitors.size(); ++i) {
        const FileMonitor &want = file.monitors[i];
        if (match[i] == nullptr) {
            added.push_back({StepKind::add, std::nullopt, want, {}});
            // Nothing is stored for a new monitor, so empty options compare as equal and no JSON
            // is set. A header written as kept is an error here, as there is no value to keep.
            added.back().options_json = options_to_set({}, want, true, false, file.source, errors);
            continue;
        }
        std::string changes = differences(*match[i], want);
        if (changes.empty()) {
            kept.push_back({StepKind::keep, *match[i], want, {}});
        } else {
            plan.steps.push_back({StepKind::change, *match[i], want, std::move(changes)});
            // Stays unset when the options are equal and only, say, the interval differs;
            // apply_plan then makes no options call for the monitor.
            plan.steps.back().options_json =
                options_to_set(options_from_json(match[i]->options_json), want, false,
                               !match[i]->options_error.empty(), file.source, errors);
        }
    }
    // Thrown after the loop, so the user sees every header that cannot be kept in one run.
    if (!errors.empty())
        throw Failure(fmt::format("{} cannot be applied:\n  {}", file.source, fmt::join(errors, "\n  ")));
    // The final order is leftovers, other removals, changes, additions, then kept monitors.
    // Changes went straight into `plan.steps`, while the last two groups were held back until
    // here.
    plan.steps.insert(plan.steps.end(), added.begin(), added.end());
    plan.steps.insert(plan.steps.end(), kept.begin(), kept.end());
    // Both sides are optional: unset on both is no change, and unset in the file with a stored one
    // means clearing it.
    plan.webhook_changes = file.engine_webhook_url != current_webhook;
    plan.webhook = file.engine_webhook_url;
    plan.source = file.source;
    return plan;
}

// Each kind reads only the side it has: an add step has no `current` and a remove step has no
// `wanted`. Options go through describe_options, which masks header values.
std::vector<std::string> describe_plan(const Plan &plan) {
    std::vector<std::string> lines;
    for (const PlanStep &s : plan.steps) {
        switch (s.kind) {
            case StepKind::add: {
                const std::vector<std::string> options = describe_options(s.wanted->options);
                lines.push_back(fmt::format("add {} ({} {} every {}{}{})", s.wanted->name,
                                            monitor_type_name(s.wanted->type), s.wanted->target,
                                            format_duration(s.wanted->interval_sec),
                                            options.empty() ? "" : "; ", fmt::join(options, ", ")));
                break;
            }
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

// Asks a real engine about the options by adding the monitors to a throwaway table, so the user's
// own table is not touched. An empty result does not prove the options are accepted: the list is
// also empty when the scratch directory or the engine cannot be set up.
std::vector<FileError> engine_option_refusals(const MonitorFile &file) {
    std::vector<FileError> out;
    if (std::none_of(file.monitors.begin(), file.monitors.end(),
                     [](const FileMonitor &m) { return !m.options.empty(); }))
        return out;
    std::error_code ec;
    std::string scratch = (std::filesystem::temp_directory_path(ec) / "uptimectl-options-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in place, so `scratch` is the real directory
    // from here on.
    if (ec || ::mkdtemp(scratch.data()) == nullptr) return out;
    if (uptime_engine_init(scratch.c_str()) == 0 && uptime_batch_begin() == 0) {
        for (const FileMonitor &m : file.monitors) {
            if (m.options.empty()) continue;
            char id[UPTIME_ID_BUFFER_SIZE] = {};
            if (uptime_monitor_add(m.name.c_str(), m.type, m.target.c_str(),
                                   static_cast<int32_t>(m.interval_sec), id) != 0)
                break;  // the scratch table is full: what is left goes unjudged
            // A kept header's stored value is not the engine's to judge.
            MonitorOptions stand_in;
            if (const auto headers = m.options.values.find("headers"); headers != m.options.values.end())
                for (OptionHeader h : headers->second.headers) {
                    // Each header gets a one-character value in place of the stored one.
                    // options_to_json takes it only for headers the file leaves unset; a value
                    // given in the file is judged as it is.
                    h.value.emplace(1, 'x');
                    stand_in.values["headers"].headers.push_back(std::move(h));
                }
            const std::string why = options_refusal(id, options_to_json(m.options, &stand_in));
            if (!why.empty()) out.push_back(refusal_error(why, m));
        }
        // Gives up the batch, and with it every monitor added for the trial.
        uptime_batch_abort();
    }
    // Runs even when the init or the batch failed, and before the directory the engine was given
    // is removed.
    uptime_engine_cleanup_changed();
    std::filesystem::remove_all(scratch, ec);
    return out;
}

// Carries out the steps in three passes, so deletions come before changes and changes before
// additions whatever order the plan lists them in. An engine failure throws before the commit. A
// dry run makes the same table calls, so it meets the same refusals, but it stores nothing.
PlanOutcome apply_plan(const Plan &plan, const std::string &dir, bool dry) {
    PlanOutcome out;
    std::vector<std::string> &lines = out.lines;
    std::size_t added = 0, deleted = 0, changed = 0, kept = 0;
    // The whole table change reaches the disk in one write of each file at
    // the commit, which leaves the table as it was when that fails; a
    // monitor's data goes only once the table on disk no longer names it.
    TableBatch batch;
    const std::string &source = plan.source;
    for (const PlanStep &s : plan.steps) {
        if (s.kind != StepKind::remove) continue;
        check(uptime_monitor_delete(s.current->id.c_str()), "deleting " + s.current->name);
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
        // Follows the update, so the options are set on a monitor that already has its new type
        // and target.
        if (s.options_json) set_options(s.current->id, *s.options_json, m, source);
        lines.push_back(fmt::format("changed {}: {}", m.name, s.changes));
        ++changed;
    }
    for (const PlanStep &s : plan.steps) {
        if (s.kind == StepKind::keep) ++kept;
        if (s.kind != StepKind::add) continue;
        // The id exists only once the engine has added the monitor, so the options need a second
        // call.
        const std::string id = add_monitor(*s.wanted);
        if (s.options_json) set_options(id, *s.options_json, *s.wanted, source);
        lines.push_back(fmt::format("added {} (id {})", s.wanted->name, id));
        ++added;
    }
    // The outcome is returned empty: the lines gathered so far speak of changes that were not
    // stored.
    if (dry) return {};  // the batch is given up
    batch.commit();
    remove_monitor_data(dir, out.gone_ids);
    if (plan.webhook_changes) {
        // The webhook is not part of the batch. It is set after the commit, so a failure here is
        // thrown with the table change already stored. A null pointer clears it.
        check(uptime_set_webhook_url(plan.webhook ? plan.webhook->c_str() : nullptr), "setting the webhook");
        lines.push_back(plan.webhook ? "set the engine webhook to " + *plan.webhook
                                     : "cleared the engine webhook");
    }
    // The totals come last, after the webhook line, and do not count the webhook. Leftovers are
    // counted among the deleted.
    lines.push_back(
        fmt::format("{} added, {} deleted, {} changed, {} unchanged", added, deleted, changed, kept));
    return out;
}

}  // namespace uptimectl
