// The alert state file's format (yyjson) and its atomic replacement.
#include "alerts/alert_state_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/atomic_file.h"
#include "base/json_doc.h"
#include "base/robust.h"
#include "base/set_aside.h"
#include "failure.h"

namespace uptimectl {

using ue::json_add_text;

namespace {

// Compared for equality in parse_state, so a file with any other number is refused whole and set
// aside. Fields added under the same number therefore have to be read as optional, as parse_state
// does for 'judged_until' or 'windows'.
constexpr int64_t FORMAT_VERSION = 1;
// 64 * 2^20 = 67,108,864 bytes. load_alert_state applies it twice: to the size fstat reports and
// to the bytes actually read.
constexpr std::size_t MAX_STATE_BYTES = 64u << 20;
// The alert state names receivers and targets: its owner's alone.
constexpr mode_t STATE_FILE_MODE = 0600;

// The keys must match those in subject_of, which requires all four: a subject written without one
// of them would make the whole file unreadable. Empty strings are fine.
void put_subject(yyjson_mut_doc *d, yyjson_mut_val *o, const AlertSubject &s) {
    json_add_text(d, o, "monitor_id", s.monitor_id);
    json_add_text(d, o, "name", s.name);
    json_add_text(d, o, "type", s.type_name);
    json_add_text(d, o, "target", s.target);
}

// A missing key and a value of another type end the same way: yyjson_obj_get gives null for a
// missing key, and yyjson_is_str is false for null. Copying by length keeps a NUL inside the
// string.
std::string text_of(yyjson_val *o, const char *key) {
    yyjson_val *v = yyjson_obj_get(o, key);
    if (!yyjson_is_str(v)) throw Failure(fmt::format("'{}' is not a string", key));
    return std::string(yyjson_get_str(v), yyjson_get_len(v));
}

// Accepts only numbers that JSON wrote as integers: 3 passes, while 3.0 is a real to yyjson and
// throws, as does a missing key.
int64_t int_of(yyjson_val *o, const char *key) {
    yyjson_val *v = yyjson_obj_get(o, key);
    if (!yyjson_is_int(v)) throw Failure(fmt::format("'{}' is not an integer", key));
    return yyjson_get_sint(v);
}

// Takes integers as well as reals, so a latency written as 12 reads back as 12.0. A missing key
// throws.
double real_of(yyjson_val *o, const char *key) {
    yyjson_val *v = yyjson_obj_get(o, key);
    if (!yyjson_is_num(v)) throw Failure(fmt::format("'{}' is not a number", key));
    return yyjson_get_num(v);
}

AlertSubject subject_of(yyjson_val *o) {
    return {text_of(o, "monitor_id"), text_of(o, "name"), text_of(o, "type"), text_of(o, "target")};
}

// Unlike the readers above it never throws: a missing key, or a value that is not a boolean, is
// false. put_notification relies on this when it leaves out flags that are false.
bool flag_of(yyjson_val *o, const char *key) {
    return yyjson_get_bool(yyjson_obj_get(o, key));
}

// Absent from the files of earlier versions: empty.
std::string optional_text_of(yyjson_val *o, const char *key) {
    // Only absence gives the empty string. A key that is present with another type, null included,
    // still goes through text_of and throws.
    return yyjson_obj_get(o, key) != nullptr ? text_of(o, key) : std::string();
}

// Why the latest result was what it was, so that a notice sent again after
// a restart, before the next result, still says it; nothing when unknown.
void put_result_reason(yyjson_mut_doc *d, yyjson_mut_val *o, const std::string &reason,
                       const std::string &text) {
    // The reason decides for both keys: with an empty reason the text is dropped too, and both
    // read back as empty.
    if (reason.empty()) return;
    json_add_text(d, o, "result_reason", reason);
    json_add_text(d, o, "result_reason_text", text);
}

// Reads what put_notification writes, calling itself for the members of a grouped notice. The
// first bad field throws, which abandons the whole parse rather than this one notice.
Notification notification_of(yyjson_val *n) {
    if (!yyjson_is_obj(n)) throw Failure("a pending notification is not an object");
    Notification note;
    note.event_id = text_of(n, "event_id");
    // The name must be one that notice_kind_name produces. Renaming a kind would therefore make
    // files with pending notices of the old name unreadable.
    const auto kind = notice_kind_of(text_of(n, "kind"));
    if (!kind) throw Failure("a pending notification of an unknown kind");
    note.kind = *kind;
    // The presence of 'members' alone selects the grouped form. Such a notice carries only its id,
    // kind, members, 'follows' and time; its subject, counters and reason keep their defaults and
    // are not looked for in the file.
    if (yyjson_val *members = yyjson_obj_get(n, "members")) {
        // A grouped notice: its members say what it is about.
        if (!yyjson_is_arr(members)) throw Failure("'members' is not an array");
        std::size_t i = 0, count = 0;
        yyjson_val *m = nullptr;
        yyjson_arr_foreach(members, i, count, m) note.members.push_back(notification_of(m));
        note.follows = text_of(n, "follows");
        note.time = int_of(n, "time");
        return note;
    }
    note.subject = subject_of(n);
    note.alert_number = int_of(n, "alert_number");
    note.since = int_of(n, "since");
    note.failures = int_of(n, "failures");
    note.latency_ms = real_of(n, "latency_ms");
    note.time = int_of(n, "time");
    note.reason = text_of(n, "reason");
    // From here on, fields may be missing, because put_notification omits them when they are
    // empty, false or do not apply. The ones before are required in a notice without members.
    note.state = optional_text_of(n, "state");
    note.result_reason = optional_text_of(n, "result_reason");
    note.result_reason_text = optional_text_of(n, "result_reason_text");
    note.alert_open = flag_of(n, "alert_open");
    note.closes_alert = flag_of(n, "closes_alert");
    if (yyjson_obj_get(n, "cert_not_after") != nullptr) note.cert_not_after = int_of(n, "cert_not_after");
    return note;
}

// Must stay in step with notification_of: a field that is required there has to be written here
// unconditionally, and one that is skipped here must be optional there.
void put_notification(yyjson_mut_doc *d, yyjson_mut_val *o, const Notification &n) {
    json_add_text(d, o, "event_id", n.event_id);
    json_add_text(d, o, "kind", std::string(notice_kind_name(n.kind)));
    // A notice with members is written in the short form, and anything set in its other fields is
    // not saved. One without members takes the long form and gets no 'members' key, since that key
    // would make the reader treat it as grouped.
    if (!n.members.empty()) {
        json_add_text(d, o, "follows", n.follows);
        yyjson_mut_obj_add_int(d, o, "time", n.time);
        yyjson_mut_val *members = yyjson_mut_arr(d);
        for (const Notification &m : n.members) put_notification(d, yyjson_mut_arr_add_obj(d, members), m);
        yyjson_mut_obj_add_val(d, o, "members", members);
        return;
    }
    put_subject(d, o, n.subject);
    yyjson_mut_obj_add_int(d, o, "alert_number", n.alert_number);
    yyjson_mut_obj_add_int(d, o, "since", n.since);
    yyjson_mut_obj_add_int(d, o, "failures", n.failures);
    yyjson_mut_obj_add_real(d, o, "latency_ms", n.latency_ms);
    yyjson_mut_obj_add_int(d, o, "time", n.time);
    json_add_text(d, o, "reason", n.reason);
    if (!n.state.empty()) json_add_text(d, o, "state", n.state);
    put_result_reason(d, o, n.result_reason, n.result_reason_text);
    if (n.alert_open) yyjson_mut_obj_add_bool(d, o, "alert_open", true);
    if (n.closes_alert) yyjson_mut_obj_add_bool(d, o, "closes_alert", true);
    // For other kinds the key is absent and the reader leaves the field at its default, so the
    // value survives a restart only for certificate notices.
    if (is_certificate_notice(n.kind)) yyjson_mut_obj_add_int(d, o, "cert_not_after", n.cert_not_after);
}

// All or nothing: the state is built in a local and returned only when every part was read, so a
// Failure thrown halfway leaves the caller with no partial state. What was parsed is copied out,
// because the yyjson values die with `doc`.
AlertStateFile parse_state(const std::string &text) {
    // With no flags yyjson reads strict JSON: comments or trailing commas make it return null, and
    // so does an empty text. A file of zero bytes is thus 'not JSON', not an empty state.
    ue::YyjsonDoc doc(yyjson_read(text.data(), text.size(), 0));
    if (!doc) throw Failure("not JSON");
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (!yyjson_is_obj(root)) throw Failure("not a JSON object");
    // Checked before any other field, so a file of another version is reported as such and not as
    // one with some odd field.
    if (int_of(root, "version") != FORMAT_VERSION) throw Failure("an unknown version");
    AlertStateFile state;
    yyjson_val *monitors = yyjson_obj_get(root, "monitors");
    yyjson_val *pending = yyjson_obj_get(root, "pending");
    // These two must be present, even if empty. 'windows', 'dependencies', 'silences' and
    // 'waiting_groups' may be missing and then stay empty.
    if (!yyjson_is_arr(monitors) || !yyjson_is_obj(pending))
        throw Failure("'monitors' or 'pending' is missing");
    // `i` and `count` are shared by the later top-level loops, since yyjson_arr_foreach sets both
    // anew at its start. A loop nested inside one of those needs its own pair, like `k` and
    // `flip_count` below, or it would upset the outer iteration.
    std::size_t i = 0, count = 0;
    yyjson_val *m = nullptr;
    yyjson_arr_foreach(monitors, i, count, m) {
        if (!yyjson_is_obj(m)) throw Failure("a monitor entry is not an object");
        MonitorAlertState s;
        s.subject = subject_of(m);
        s.failures = int_of(m, "failures");
        s.successes = int_of(m, "successes");
        s.since = int_of(m, "since");
        s.latency_ms = real_of(m, "latency_ms");
        s.open = yyjson_get_bool(yyjson_obj_get(m, "open"));
        s.alert_number = int_of(m, "alert_number");
        s.opened_at = int_of(m, "opened_at");
        s.last_sent = int_of(m, "last_sent");
        s.reminders = int_of(m, "reminders");
        // Absent from the files of earlier versions: nothing judged yet.
        if (yyjson_obj_get(m, "judged_until") != nullptr) s.judged_until = int_of(m, "judged_until");
        // Absent leaves the default of MonitorAlertState. The file holds a 64-bit integer and the
        // field takes 32 bits, hence the cast.
        if (yyjson_obj_get(m, "status") != nullptr) s.status = static_cast<int32_t>(int_of(m, "status"));
        if (yyjson_val *flips = yyjson_obj_get(m, "flips")) {
            std::size_t k = 0, flip_count = 0;
            yyjson_val *t = nullptr;
            yyjson_arr_foreach(flips, k, flip_count, t) {
                if (!yyjson_is_int(t)) throw Failure("a flip time is not an integer");
                s.flips.push_back(yyjson_get_sint(t));
            }
        }
        s.flapping = flag_of(m, "flapping");
        if (yyjson_obj_get(m, "flap_episodes") != nullptr) s.flap_episodes = int_of(m, "flap_episodes");
        s.quiet = flag_of(m, "quiet");
        s.result_reason = optional_text_of(m, "result_reason");
        s.result_reason_text = optional_text_of(m, "result_reason_text");
        if (yyjson_val *days = yyjson_obj_get(m, "quiet_days")) {
            std::size_t k = 0, day_count = 0;
            yyjson_val *day = nullptr;
            yyjson_arr_foreach(days, k, day_count, day) {
                if (!yyjson_is_obj(day)) throw Failure("a quiet day is not an object");
                // Filled by position, so the order day, up, total has to follow the members of
                // QuietDay. The same holds for the certificate below.
                s.quiet_days.push_back({int_of(day, "day"), int_of(day, "up"), int_of(day, "total")});
            }
        }
        // Absent from the files of earlier versions and for monitors whose
        // checks never saw a certificate.
        if (yyjson_val *c = yyjson_obj_get(m, "certificate")) {
            if (!yyjson_is_obj(c)) throw Failure("a monitor's 'certificate' is not an object");
            s.certificate = {flag_of(c, "open"),     int_of(c, "number"),    int_of(c, "not_after"),
                             int_of(c, "opened_at"), int_of(c, "last_sent"), int_of(c, "reminders")};
        }
        // The key is safe to take from `s` here: std::move only casts, and the members are moved
        // by the assignment itself, after the map lookup. If two entries share a monitor id, the
        // later one replaces the earlier.
        state.monitors[s.subject.monitor_id] = std::move(s);
    }
    if (yyjson_val *windows = yyjson_obj_get(root, "windows")) {
        if (!yyjson_is_arr(windows)) throw Failure("'windows' is not an array");
        yyjson_val *w = nullptr;
        yyjson_arr_foreach(windows, i, count, w) {
            if (!yyjson_is_obj(w)) throw Failure("a window is not an object");
            MaintenanceWindow window;
            window.id = text_of(w, "id");
            window.all = flag_of(w, "all");
            window.reason = text_of(w, "reason");
            window.start = int_of(w, "start");
            window.end = int_of(w, "end");
            // Required for every window, also for one with 'all' set; the writer puts an empty
            // array there when no monitors are named.
            yyjson_val *names = yyjson_obj_get(w, "monitors");
            if (!yyjson_is_arr(names)) throw Failure("a window's 'monitors' is not an array");
            std::size_t k = 0, name_count = 0;
            yyjson_val *name = nullptr;
            yyjson_arr_foreach(names, k, name_count, name) {
                if (!yyjson_is_str(name)) throw Failure("a window's monitor is not a string");
                window.monitors.emplace_back(yyjson_get_str(name), yyjson_get_len(name));
            }
            state.windows.push_back(std::move(window));
        }
    }
    if (yyjson_val *dependencies = yyjson_obj_get(root, "dependencies")) {
        if (!yyjson_is_obj(dependencies)) throw Failure("'dependencies' is not an object");
        yyjson_obj_iter deps = yyjson_obj_iter_with(dependencies);
        while (yyjson_val *key = yyjson_obj_iter_next(&deps)) {
            yyjson_val *names = yyjson_obj_iter_get_val(key);
            if (!yyjson_is_arr(names)) throw Failure("a dependency list is not an array");
            // Looking the name up creates its entry, so a monitor with an empty list is kept. A
            // name that occurs twice in the file gets both lists joined, in file order.
            std::vector<std::string> &out =
                state.dependencies[std::string(yyjson_get_str(key), yyjson_get_len(key))];
            std::size_t k = 0, name_count = 0;
            yyjson_val *name = nullptr;
            yyjson_arr_foreach(names, k, name_count, name) {
                if (!yyjson_is_str(name)) throw Failure("a dependency is not a string");
                out.emplace_back(yyjson_get_str(name), yyjson_get_len(name));
            }
        }
    }
    if (yyjson_val *silences = yyjson_obj_get(root, "silences")) {
        if (!yyjson_is_arr(silences)) throw Failure("'silences' is not an array");
        yyjson_val *o = nullptr;
        yyjson_arr_foreach(silences, i, count, o) {
            if (!yyjson_is_obj(o)) throw Failure("a silence is not an object");
            // By position again: key, receiver, id, end, as AlertSilence declares them.
            state.silences.push_back(
                {text_of(o, "key"), text_of(o, "receiver"), text_of(o, "id"), int_of(o, "end")});
        }
    }
    if (yyjson_val *waiting = yyjson_obj_get(root, "waiting_groups")) {
        if (!yyjson_is_arr(waiting)) throw Failure("'waiting_groups' is not an array");
        yyjson_val *g = nullptr;
        // The elements have the same form as pending notices, and notification_of itself refuses
        // one that is not an object.
        yyjson_arr_foreach(waiting, i, count, g) state.waiting_groups.push_back(notification_of(g));
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(pending);
    while (yyjson_val *key = yyjson_obj_iter_next(&it)) {
        yyjson_val *list = yyjson_obj_iter_get_val(key);
        if (!yyjson_is_arr(list)) throw Failure("a pending list is not an array");
        // Appending in file order keeps each receiver's notices oldest first, as
        // AlertStateFile::pending demands. The inner loop may use `i` and `count`, because the
        // outer one runs on an object iterator.
        std::vector<Notification> &out = state.pending[std::string(yyjson_get_str(key), yyjson_get_len(key))];
        yyjson_val *n = nullptr;
        yyjson_arr_foreach(list, i, count, n) {
            if (!yyjson_is_obj(n)) throw Failure("a pending notification is not an object");
            Notification note = notification_of(n);
            out.push_back(std::move(note));
        }
    }
    return state;
}

}  // namespace

// The counterpart of parse_state: a key changed here must change there too. It only builds the
// text and touches no file; write_alert_state takes the result. The maps are walked in key order,
// so monitors, receivers and dependencies come out sorted.
std::string alert_state_text(const AlertStateFile &state) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_int(d, root, "version", FORMAT_VERSION);
    yyjson_mut_val *monitors = yyjson_mut_arr(d);
    // The map's key is not written. parse_state rebuilds it from the subject's monitor_id, so the
    // two must agree: a state stored under 'a' whose subject says 'b' would come back under 'b'.
    for (const auto &[id, s] : state.monitors) {
        yyjson_mut_val *m = yyjson_mut_arr_add_obj(d, monitors);
        put_subject(d, m, s.subject);
        yyjson_mut_obj_add_int(d, m, "failures", s.failures);
        yyjson_mut_obj_add_int(d, m, "successes", s.successes);
        yyjson_mut_obj_add_int(d, m, "since", s.since);
        yyjson_mut_obj_add_real(d, m, "latency_ms", s.latency_ms);
        yyjson_mut_obj_add_bool(d, m, "open", s.open);
        yyjson_mut_obj_add_int(d, m, "alert_number", s.alert_number);
        yyjson_mut_obj_add_int(d, m, "opened_at", s.opened_at);
        yyjson_mut_obj_add_int(d, m, "last_sent", s.last_sent);
        yyjson_mut_obj_add_int(d, m, "reminders", s.reminders);
        yyjson_mut_obj_add_int(d, m, "judged_until", s.judged_until);
        yyjson_mut_obj_add_int(d, m, "status", s.status);
        yyjson_mut_val *flips = yyjson_mut_arr(d);
        for (const int64_t t : s.flips) yyjson_mut_arr_add_sint(d, flips, t);
        yyjson_mut_obj_add_val(d, m, "flips", flips);
        yyjson_mut_obj_add_bool(d, m, "flapping", s.flapping);
        yyjson_mut_obj_add_int(d, m, "flap_episodes", s.flap_episodes);
        yyjson_mut_obj_add_bool(d, m, "quiet", s.quiet);
        put_result_reason(d, m, s.result_reason, s.result_reason_text);
        yyjson_mut_val *days = yyjson_mut_arr(d);
        for (const MonitorAlertState::QuietDay &q : s.quiet_days) {
            yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, days);
            yyjson_mut_obj_add_int(d, o, "day", q.day);
            yyjson_mut_obj_add_int(d, o, "up", q.up);
            yyjson_mut_obj_add_int(d, o, "total", q.total);
        }
        yyjson_mut_obj_add_val(d, m, "quiet_days", days);
        // Written when either value is set: number 0 with not_after 1767225600 is saved, while 0
        // and 0 leaves the key out. In that case the other certificate fields are not saved either
        // and read back as defaults.
        if (const CertificateAlert &c = s.certificate; c.number != 0 || c.not_after != 0) {
            yyjson_mut_val *o = yyjson_mut_obj(d);
            yyjson_mut_obj_add_bool(d, o, "open", c.open);
            yyjson_mut_obj_add_int(d, o, "number", c.number);
            yyjson_mut_obj_add_int(d, o, "not_after", c.not_after);
            yyjson_mut_obj_add_int(d, o, "opened_at", c.opened_at);
            yyjson_mut_obj_add_int(d, o, "last_sent", c.last_sent);
            yyjson_mut_obj_add_int(d, o, "reminders", c.reminders);
            yyjson_mut_obj_add_val(d, m, "certificate", o);
        }
    }
    yyjson_mut_obj_add_val(d, root, "monitors", monitors);
    yyjson_mut_val *pending = yyjson_mut_obj(d);
    for (const auto &[receiver, notes] : state.pending) {
        // A receiver with nothing pending is left out, so after a reload it has no entry in the
        // map, not an empty one.
        if (notes.empty()) continue;
        yyjson_mut_val *list = yyjson_mut_arr(d);
        for (const Notification &n : notes) {
            put_notification(d, yyjson_mut_arr_add_obj(d, list), n);
        }
        // The receiver's name is data, not a literal, so it goes in as a yyjson string with an
        // explicit length, copied into the document. The plain add calls take a NUL-terminated key
        // and keep only the pointer, which suits the literals used elsewhere.
        yyjson_mut_obj_add(pending, yyjson_mut_strncpy(d, receiver.data(), receiver.size()), list);
    }
    yyjson_mut_obj_add_val(d, root, "pending", pending);
    yyjson_mut_val *waiting = yyjson_mut_arr(d);
    for (const Notification &g : state.waiting_groups)
        put_notification(d, yyjson_mut_arr_add_obj(d, waiting), g);
    yyjson_mut_obj_add_val(d, root, "waiting_groups", waiting);
    yyjson_mut_val *windows = yyjson_mut_arr(d);
    for (const MaintenanceWindow &w : state.windows) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, windows);
        json_add_text(d, o, "id", w.id);
        yyjson_mut_obj_add_bool(d, o, "all", w.all);
        yyjson_mut_val *names = yyjson_mut_arr(d);
        for (const std::string &name : w.monitors)
            yyjson_mut_arr_append(names, yyjson_mut_strncpy(d, name.data(), name.size()));
        yyjson_mut_obj_add_val(d, o, "monitors", names);
        json_add_text(d, o, "reason", w.reason);
        yyjson_mut_obj_add_int(d, o, "start", w.start);
        yyjson_mut_obj_add_int(d, o, "end", w.end);
    }
    yyjson_mut_obj_add_val(d, root, "windows", windows);
    yyjson_mut_val *silences = yyjson_mut_arr(d);
    for (const AlertSilence &silence : state.silences) {
        yyjson_mut_val *o = yyjson_mut_arr_add_obj(d, silences);
        json_add_text(d, o, "key", silence.key);
        json_add_text(d, o, "receiver", silence.receiver);
        json_add_text(d, o, "id", silence.id);
        yyjson_mut_obj_add_int(d, o, "end", silence.end);
    }
    yyjson_mut_obj_add_val(d, root, "silences", silences);
    yyjson_mut_val *dependencies = yyjson_mut_obj(d);
    // Empty lists are written here, unlike for 'pending', so a monitor given with no parents keeps
    // its entry across a restart.
    for (const auto &[name, parents] : state.dependencies) {
        yyjson_mut_val *list = yyjson_mut_arr(d);
        for (const std::string &parent : parents)
            yyjson_mut_arr_append(list, yyjson_mut_strncpy(d, parent.data(), parent.size()));
        yyjson_mut_obj_add(dependencies, yyjson_mut_strncpy(d, name.data(), name.size()), list);
    }
    yyjson_mut_obj_add_val(d, root, "dependencies", dependencies);
    std::optional<std::string> text = ue::json_text(d, YYJSON_WRITE_PRETTY);
    if (!text) throw std::bad_alloc();
    // The newline ends the last line of the file; JSON allows white space after the root value, so
    // parse_state accepts it.
    return *text + "\n";
}

// Each way of failing leaves its cause in `why` and falls through to the renaming at the end; the
// two early returns are the missing file and the successful parse. `note` is empty after both of
// those, so a caller can tell a normal start from one that lost its state.
AlertStateFile load_alert_state(const std::string &dir, std::string &note) {
    const std::string path = dir + "/" + ALERT_STATE_FILE_NAME;
    note.clear();
    // The temporary files of writers that were killed: every writer holds a
    // lock on its own until the rename, so those unlocked are dead ones'.
    if (const ue::OwnedFd dir_fd(ue::robust_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd)
        ue::remove_stale_temp_files(dir_fd.get(), ALERT_STATE_FILE_NAME, ue::TempNames::own_and_pid_only);
    // O_NONBLOCK: a FIFO in the file's place must not hang the start.
    ue::OwnedFd fd(ue::robust_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    std::string why;
    if (fd.get() < 0) {
        // Nothing to report or set aside on a first start. Other errors go on to the end, among
        // them the one O_NOFOLLOW causes when a symbolic link stands in the file's place.
        if (errno == ENOENT) return {};
        why = std::strerror(errno);
    } else {
        struct stat info {};
        // fstat asks about the descriptor already open, so the file checked is the one read below.
        // A FIFO or a directory, which open may accept, stops here.
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            why = "not a regular file";
        } else if (static_cast<std::size_t>(info.st_size) > MAX_STATE_BYTES) {
            why = "too large";
        } else {
            std::string text;
            char buffer[65536];
            for (;;) {
                // A read may return less than the buffer holds, so the loop goes on until 0 marks
                // the end of the file.
                const ssize_t n = ue::robust_read(fd.get(), buffer, sizeof buffer);
                if (n < 0) {
                    why = std::strerror(errno);
                    break;
                }
                if (n == 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
                // The file can grow after fstat, so the limit is checked again on what was read.
                // As the check follows the append, `text` exceeds the limit by at most one buffer
                // of 65,536 bytes; exactly 67,108,864 bytes still pass.
                if (text.size() > MAX_STATE_BYTES) {
                    why = "too large";
                    break;
                }
            }
            // After a read error or an oversized file the part read so far is not parsed, since a
            // truncated text would only hide the real cause behind 'not JSON'.
            if (why.empty()) {
                try {
                    return parse_state(text);
                } catch (const Failure &e) {
                    why = e.what();
                }
            }
        }
    }
    char aside[ue::SET_ASIDE_NAME_SIZE];
    // Moving the file away keeps its content for inspection, as the next write_alert_state would
    // otherwise replace it. If the move fails, the start goes on with an empty state all the same,
    // and `note` gives both causes.
    if (ue::set_aside_unloadable(path.c_str(), &aside))
        note = fmt::format("'{}' could not be read ({}); set it aside as '{}' and starting without alerts",
                           path, why, aside);
    else
        note = fmt::format("'{}' could not be read ({}) nor set aside ({}); starting without alerts", path,
                           why, std::strerror(errno));
    return {};
}

// Writes the text as given, without checking that it parses; it is meant to come from
// alert_state_text. The order matters: the content is replaced and synced first, the directory
// after it.
void write_alert_state(const std::string &dir, const std::string &text) {
    const std::string path = dir + "/" + ALERT_STATE_FILE_NAME;
    if (!ue::write_file_atomic(path.c_str(), text.data(), text.size(), ue::FileSync::full, STATE_FILE_MODE))
        throw Failure(fmt::format("cannot write '{}': {}", path, std::strerror(errno)));
    // A rename is a change to the directory, so on POSIX systems it is sure to outlast a power
    // loss only once the directory itself is synced. A Failure from this step comes after the
    // replacement: the new text already stands under the name, but may not be durable.
    const ue::OwnedFd dir_fd(ue::robust_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd || ue::robust_fsync(dir_fd.get()) != 0)
        throw Failure(fmt::format("cannot sync the directory '{}': {}", dir, std::strerror(errno)));
}

}  // namespace uptimectl
