// Answers are texts joined from the parts' own texts; only the few words
// around them are written here.
#include "serve/summary_book.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yyjson.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json_doc.h"
#include "serve/status_views.h"

namespace uptimectl {
namespace {

// Dropped monitors are remembered for this many builds (a build a second at
// the most): a client that was away longer gets a whole answer.
constexpr uint64_t REMOVED_KEPT_BUILDS = 3600;
// And no more of them than this, whatever the builds.
constexpr std::size_t REMOVED_KEPT_MOST = 100000;
// Answers kept for the current version; more distinct questions than this
// start the keeping over.
constexpr std::size_t ANSWERS_KEPT = 256;

// Maps ASCII A to Z alone and leaves every other byte as it is, so the result doesn't depend on
// the locale and UTF-8 sequences pass through whole.
char folded_char(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Keeps the length byte for byte, which make_answer's sort relies on when it cuts the folded name
// out of a part's folded text by the length of the plain name.
std::string folded(std::string_view text) {
    std::string out(text);
    for (char &c : out) c = folded_char(c);
    return out;
}

// Takes digits alone. from_chars accepts no leading space or "+", nor a "-" for an unsigned type;
// a number too large sets ec, and "12x" stops before the end, so each of them gives nothing.
std::optional<std::size_t> whole_number(const std::string &text) {
    std::size_t value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// "A.B" of two runs of digits, each fitting 64 bits.
std::optional<std::pair<uint64_t, uint64_t>> version_parts(std::string_view text) noexcept {
    // "1735123456.42" splits at the first dot into {1735123456, 42}. With "1.2.3" the second parse
    // stops at the next dot, short of the end, and the text is refused.
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
    uint64_t a = 0, b = 0;
    const auto [pa, ea] = std::from_chars(text.data(), text.data() + dot, a);
    const auto [pb, eb] = std::from_chars(text.data() + dot + 1, text.data() + text.size(), b);
    if (ea != std::errc() || pa != text.data() + dot || eb != std::errc() || pb != text.data() + text.size())
        return std::nullopt;
    return std::pair{a, b};
}

// Makes a JSON string, quotes included. The length is passed on, so a NUL inside doesn't cut the
// text, and the flag lets bytes that aren't valid UTF-8 through instead of failing the write.
std::string quoted(const std::string &text) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *value = yyjson_mut_strncpy(doc.get(), text.data(), text.size());
    yyjson_mut_doc_set_root(doc.get(), value);
    std::optional<std::string> out = ue::json_text(doc.get(), YYJSON_WRITE_ALLOW_INVALID_UNICODE);
    if (!out) throw std::bad_alloc();
    return std::move(*out);
}

// Ascending order puts what needs attention first: down (0), then pending (2), then any other
// code, then up (1).
int status_rank(int64_t status) noexcept {
    return status == 0 ? 0 : status == 2 ? 1 : status == 1 ? 3 : 2;
}

// Read both ways: the parser finds the sort for a name, and sort_name the name for a key. The
// listed order has no entry, so a client gets it by leaving "sort" out.
constexpr std::pair<const char *, SummarySort> SORT_NAMES[] = {
    {"status", SummarySort::status},         {"name", SummarySort::name},
    {"uptime", SummarySort::uptime},         {"latency", SummarySort::latency},
    {"last_check", SummarySort::last_check},
};

const char *sort_name(SummarySort sort) noexcept {
    for (const auto &[name, value] : SORT_NAMES)
        if (value == sort) return name;
    return "listed";
}

}  // namespace

// Leaves descending out, as the parser accepts a "-" only before a known sort name, and that
// already makes sort differ from listed.
bool SummaryQuery::plain() const noexcept {
    return !since && terms.empty() && statuses.empty() && sort == SummarySort::listed && offset == 0 &&
           !limit && !compact;
}

// The terms and statuses come sorted and without repeats from the parser, so "web api" and "api
// web" give one key. Statuses {1}, sort "-name", offset 20 and limit 10 make "|-name|20|10||1,". A
// missing limit is written as nothing, which can't be mistaken for a limit of 0, since the parser
// refuses that.
std::string SummaryQuery::key() const {
    std::string out =
        fmt::format("{}|{}{}|{}|{}|{}|", since.value_or(""), descending ? "-" : "", sort_name(sort), offset,
                    limit ? std::to_string(*limit) : "", compact ? "c" : "");
    for (const int64_t s : statuses) out += fmt::format("{},", s);
    for (const std::string &t : terms) out += "|" + t;  // a term holds no space, "|" or not, kept apart
    return out;
}

// Looks at the form alone. A version of another epoch passes here, and delta_base then turns the
// question into one for a whole answer.
bool version_well_formed(std::string_view version) noexcept {
    return version_parts(version).has_value();
}

// Stops at the first parameter it can't take and returns its message as the string alternative. An
// absent parameter leaves the query's default.
std::variant<SummaryQuery, std::string> parse_summary_query(const ParamLookup &param) {
    SummaryQuery q;
    if (const std::string *since = param("since")) {
        if (!version_well_formed(*since))
            return "since must be a version the summary gave, such as 1735123456.42";
        q.since = *since;
    }
    if (const std::string *filter = param("filter")) {
        std::string word;
        // The space added at the end closes the last word, so the loop needs no separate step
        // after it. Runs of blanks give no empty terms, and a filter of blanks alone is the same
        // as none.
        for (const char c : *filter + " ") {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (!word.empty()) q.terms.push_back(std::move(word));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // word is gathered.
                word.clear();
            } else {
                word += folded_char(c);
            }
        }
        std::sort(q.terms.begin(), q.terms.end());
        q.terms.erase(std::unique(q.terms.begin(), q.terms.end()), q.terms.end());
    }
    if (const std::string *status = param("status")) {
        std::string_view rest = *status;
        while (true) {
            const std::size_t comma = rest.find(',');
            // When no comma is left, the count is npos and substr takes the whole rest. An empty
            // item, as in "up,", fits no branch below and is refused.
            const std::string word = folded(rest.substr(0, comma));
            int64_t code = 0;
            if (word == "down")
                code = 0;
            else if (word == "up")
                code = 1;
            else if (word == "pending")
                code = 2;
            else if (const std::optional<std::size_t> n = whole_number(word); n && *n <= 255)
                code = static_cast<int64_t>(*n);
            else
                return "status must be a comma list of up, down, pending or status codes, not '" + word + "'";
            q.statuses.push_back(code);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // make_answer searches this list with binary_search, so the order is required and not only
        // for the key. "up,1" ends as the single code 1.
        std::sort(q.statuses.begin(), q.statuses.end());
        q.statuses.erase(std::unique(q.statuses.begin(), q.statuses.end()), q.statuses.end());
    }
    if (const std::string *sort = param("sort")) {
        std::string_view name = *sort;
        q.descending = !name.empty() && name.front() == '-';
        if (q.descending) name.remove_prefix(1);
        // An empty name, from "sort=" or a lone "-", matches no entry and is an error rather than
        // the listed order.
        const auto it = std::find_if(std::begin(SORT_NAMES), std::end(SORT_NAMES),
                                     [&](const auto &entry) { return name == entry.first; });
        if (it == std::end(SORT_NAMES))
            return "sort must be status, name, uptime, latency or last_check, with a leading - for "
                   "descending";
        q.sort = it->second;
    }
    if (const std::string *offset = param("offset")) {
        const std::optional<std::size_t> n = whole_number(*offset);
        if (!n) return "offset must be a whole number";
        q.offset = *n;
    }
    if (const std::string *limit = param("limit")) {
        const std::optional<std::size_t> n = whole_number(*limit);
        if (!n || *n == 0) return "limit must be a whole number from 1";
        q.limit = *n;
    }
    if (const std::string *fields = param("fields")) {
        if (*fields != "all" && *fields != "compact") return "fields must be all or compact";
        q.compact = *fields == "compact";
    }
    // An explicit offset of 0 passes beside since, as it can't be told from an absent one.
    if (q.since && (q.offset != 0 || q.limit))
        return "since takes no offset or limit: a delta holds every change";
    return q;
}

SummaryBook::SummaryBook(uint64_t epoch) : epoch_(epoch) {}

std::string SummaryBook::version() const {
    return fmt::format("{}.{}", epoch_, version_);
}

// Pairs each snapshot with the old part of the same id, moves that part over with its kept texts
// and gzip piece, and refreshes only what its inputs show to be stale. Days and series aren't
// drawn here: the text is marked stale and make_texts draws it on demand. The caches are dropped
// only when something changed, so a quiet build leaves the finished answers in place.
bool SummaryBook::rebuild(std::vector<MonitorSnapshot> snapshots, int64_t now,
                          const std::function<void(MonitorInfo &)> &details) {
    // The head carries the first day shown, so its text changes when the UTC day does. Every part
    // is then made again, because its 90 days have shifted.
    std::string head = summary_head(now);
    const bool changed_day = head != head_;
    bool changed = !built_ || changed_day;
    built_ = true;
    // Parts and removals are stamped with this number before version_ takes it. If nothing
    // changed, nothing was stamped and the number is free for the next build.
    const uint64_t next = version_ + 1;
    // Parts are looked up by id only once the list's order moved.
    std::unordered_map<std::string, std::size_t> old_at;
    auto find_old = [&](const std::string &id) -> std::optional<std::size_t> {
        if (old_at.empty())
            for (std::size_t k = 0; k < parts_.size(); ++k) old_at.emplace(parts_[k].id, k);
        const auto it = old_at.find(id);
        return it == old_at.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    };
    std::vector<Part> parts;
    parts.reserve(snapshots.size());
    // Marks the old parts already moved into the new list. Those still unmarked after the loop are
    // the dropped monitors.
    std::vector<bool> taken(parts_.size(), false);
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        MonitorSnapshot &snap = snapshots[i];
        MonitorInfo &m = snap.monitor;
        // The same position is tried first, which settles a list whose order held still without
        // building the map. taken[i] is tested before the id, as a part taken earlier has been
        // moved out of.
        const std::optional<std::size_t> old = i < parts_.size() && !taken[i] && parts_[i].id == m.id
                                                   ? std::optional<std::size_t>(i)
                                                   : find_old(m.id);
        if (old && taken[*old]) continue;  // an id listed twice: the first holds
        struct stat st {};
        // A missing file or an empty path gives an all-zero stamp, which equals itself from build
        // to build, so such a part isn't made again for that reason.
        if (snap.history_path.empty() || ::stat(snap.history_path.c_str(), &st) != 0) st = {};
        // The inode tells a file replaced by another of the same size, and the change time moves
        // even when the modification time is set back.
        const Part::FileStamp stamp{static_cast<uint64_t>(st.st_ino),
                                    static_cast<int64_t>(st.st_size),
                                    st.st_mtim.tv_sec,
                                    st.st_mtim.tv_nsec,
                                    st.st_ctim.tv_sec,
                                    st.st_ctim.tv_nsec};
        Part part;
        bool same = false;
        if (old) {
            taken[*old] = true;
            part = std::move(parts_[*old]);
            // The view fields change with every result, and the file's
            // times with every write to it; either tells that the part is
            // stale.
            const MonitorInfo &f = part.from;
            // Compares only what the snapshot itself brings. The fields that details fills are
            // left out: part.from has them filled, while m may still lack them.
            same = !changed_day && f.name == m.name && f.type == m.type && f.type_name == m.type_name &&
                   f.target == m.target && f.interval_sec == m.interval_sec && f.status == m.status &&
                   f.stale == m.stale && f.latency_ms == m.latency_ms && f.last_check == m.last_check &&
                   f.uptime_90d == m.uptime_90d &&
                   part.from_without_maintenance == snap.uptime_without_maintenance &&
                   part.from_file == stamp && part.from_path == snap.history_path;
            // A part at another position raises the version, since the whole summary lists the
            // parts in order, but the part's own changed number stays as it was.
            changed = changed || *old != parts.size();
        }
        const bool first = parts.empty();
        if (!same) {
            // Must run before the compact entry is made and m is moved away, so that the filled-in
            // fields reach both the entry and part.from. Parts that held still skip it.
            if (details) details(m);
            part.id = m.id;
            part.text_stale = true;
            part.compact = summary_compact_entry(m, snap.uptime_without_maintenance);
            // Line breaks part the three fields. A filter term can't hold one, as the parser
            // splits there, so no term matches across the end of one field and the start of the
            // next.
            part.folded = folded(m.name + "\n" + m.type_name + "\n" + m.target);
            part.from = std::move(m);
            part.from_without_maintenance = snap.uptime_without_maintenance;
            part.from_path = std::move(snap.history_path);
            part.from_file = stamp;
            part.changed = next;
            changed = true;
        } else if (!part.text_stale && (part.text.front() == ',') == first) {
            // Moved to or from the front: only its comma changes.
            part.text = first ? part.text.substr(1) : "," + part.text;
            // gzipped compares this hash with the one the piece was deflated from, so it must
            // follow each change of the text, even of one comma.
            part.hash = std::hash<std::string>{}(part.text);
        }
        parts.push_back(std::move(part));
    }
    for (std::size_t i = 0; i < parts_.size(); ++i)
        if (!taken[i]) {
            // Stamped with the new version, so a client holding any earlier one is told of the
            // removal.
            removed_.emplace_back(next, std::move(parts_[i].id));
            changed = true;
        }
    // Done even when nothing changed, because the loop has moved the old parts out of parts_. It
    // comes after the dropped ids were collected from there.
    parts_ = std::move(parts);
    head_ = std::move(head);
    now_ = now;
    // Today counts as one of the 90: for now = 1735123456 the day is 20082, and the first shown is
    // 20082 - 89 = 19993.
    first_day_ = now / 86400 - (SHOWN_DAYS - 1);
    if (!changed) return false;
    version_ = next;
    // At version 5000 a removal of version 1399 goes (1399 + 3600 < 5000) and one of 1400 stays.
    // oldest_delta_ becomes 1399, which is still a good base: whoever holds 1399 has already seen
    // that removal.
    while (!removed_.empty() &&
           (removed_.size() > REMOVED_KEPT_MOST || removed_.front().first + REMOVED_KEPT_BUILDS < version_)) {
        oldest_delta_ = removed_.front().first;
        removed_.pop_front();
    }
    json_.clear();
    tag_.clear();
    gzipped_.clear();
    gzipped_tag_.clear();
    answers_.clear();
    return true;
}

// Brings every part's text up to date, reading heartbeats only for the stale ones. It draws them
// with the time of the last build, so that the days agree with the head.
void SummaryBook::make_texts() {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        Part &part = parts_[i];
        if (!part.text_stale) {
            if ((part.text.front() == ',') == (i == 0)) {
                part.text = i == 0 ? part.text.substr(1) : "," + part.text;
                part.hash = std::hash<std::string>{}(part.text);
            }
            continue;
        }
        part.history.update(part.from_path);
        part.text = (i == 0 ? "" : ",") + summary_entry(part.from, part.from_without_maintenance,
                                                        part.history.days(), part.history.series(), now_);
        part.hash = std::hash<std::string>{}(part.text);
        part.text_stale = false;
    }
}

// An empty json_ stands for "not made since the last change"; a finished one can't be empty. The
// reference is good until a rebuild that changes something.
const std::string &SummaryBook::json() {
    if (!json_.empty()) return json_;
    make_texts();
    // The 64 covers the closing text: 15 characters around the version, and at most 41 for two
    // 64-bit numbers and a dot.
    std::size_t size = head_.size() + 64;
    for (const Part &part : parts_) size += part.text.size();
    json_.reserve(size);
    json_ = head_;
    for (const Part &part : parts_) json_ += part.text;
    // The version comes last, so the head and the parts keep their bytes when only the version
    // moves, and their deflated pieces can be used again.
    json_ += fmt::format(R"(],"version":"{}"}})", version());
    tag_ = entity_tag(json_);
    return json_;
}

const std::string &SummaryBook::tag() {
    json();
    return tag_;
}

// Each part is deflated with the text before it as dictionary, so a kept piece is valid only while
// both its own text and its predecessor's are the same. That is what the two hashes stand for.
const std::string &SummaryBook::gzipped() {
    if (!gzipped_tag_.empty()) return gzipped_;
    json();
    // The parts that changed, and those right after them (whose dictionary
    // changed), are deflated again; the head and the tail are a few bytes.
    const GzipPiece head = deflate_piece(head_, {});
    // Holds pointers only: the head, the tail piece and the parts must stay where they are until
    // gzip_of has read them.
    std::vector<const GzipPiece *> pieces{&head};
    std::string_view before = head_;
    std::size_t before_hash = std::hash<std::string>{}(head_);
    for (Part &part : parts_) {
        // A packed_from of 0 means not yet packed. A text whose hash happens to be 0 is simply
        // deflated each time.
        if (part.packed_from != part.hash || part.packed_after != before_hash || part.packed_from == 0) {
            part.packed = deflate_piece(part.text, before);
            part.packed_from = part.hash;
            part.packed_after = before_hash;
        }
        pieces.push_back(&part.packed);
        before = part.text;
        before_hash = part.hash;
    }
    // The version is digits and a dot, so the last "]" is the one that closes the list of
    // monitors.
    const std::string tail = json_.substr(json_.rfind(']'));
    const GzipPiece tail_piece = deflate_piece(tail, before);
    pieces.push_back(&tail_piece);
    gzipped_ = gzip_of(pieces);
    // The tag is made from the plain text plus the encoding's name, which keeps it apart from the
    // tag of the uncompressed answer.
    gzipped_tag_ = entity_tag(json_, "gzip");
    return gzipped_;
}

const std::string &SummaryBook::gzipped_tag() {
    gzipped();
    return gzipped_tag_;
}

// The current version is a valid base and gives an empty delta. One above it was not given by this
// book, and one below oldest_delta_ may predate a removal already forgotten.
std::optional<uint64_t> SummaryBook::delta_base(const std::string &since) const {
    const std::optional<std::pair<uint64_t, uint64_t>> v = version_parts(since);
    if (!v || v->first != epoch_ || v->second > version_ || v->second < oldest_delta_) return std::nullopt;
    return v->second;
}

// The reference points into answers_, so it ends with the next rebuild that changes something, or
// with a new question that finds the map full and clears it.
SummaryBook::Answer &SummaryBook::answer(const SummaryQuery &query) {
    std::string key = query.key();
    if (const auto it = answers_.find(key); it != answers_.end()) return it->second;
    if (answers_.size() >= ANSWERS_KEPT) answers_.clear();
    // Must come before make_answer, which is const and reads the texts as they stand. A compact
    // answer uses none of them and so reads no heartbeats.
    if (!query.compact) make_texts();
    Answer answer;
    answer.json = make_answer(query);
    answer.tag = entity_tag(answer.json);
    return answers_.emplace(std::move(key), std::move(answer)).first->second;
}

std::string SummaryBook::make_answer(const SummaryQuery &query) const {
    // Any one of the statuses is enough, but every term must be found, each in whichever field
    // holds it: "api http" takes a monitor with "api" in its name and "http" in its target.
    auto matches = [&](const Part &p) {
        if (!query.statuses.empty() &&
            !std::binary_search(query.statuses.begin(), query.statuses.end(), p.from.status))
            return false;
        return std::all_of(query.terms.begin(), query.terms.end(),
                           [&](const std::string &t) { return p.folded.find(t) != std::string::npos; });
    };
    std::vector<const Part *> matched;
    matched.reserve(parts_.size());
    for (const Part &p : parts_)
        if (matches(p)) matched.push_back(&p);
    // A since that can't serve as base leaves this empty, and the client gets a whole answer
    // marked "full": true instead of an error.
    const std::optional<uint64_t> base = query.since ? delta_base(*query.since) : std::nullopt;
    std::vector<const Part *> shown;
    std::vector<std::string> removed;
    if (base) {
        for (const Part *p : matched)
            if (p->changed > *base) shown.push_back(p);
        // What changed and left the filter, and what is gone and not back.
        for (const Part &p : parts_)
            if (p.changed > *base && !matches(p)) removed.push_back(p.id);
        // The log runs oldest first, so only its end after the base is looked at.
        const auto after = std::find_if(removed_.begin(), removed_.end(),
                                        [&](const auto &entry) { return entry.first > *base; });
        if (after != removed_.end()) {
            // A monitor dropped and later listed again has its id here, so it isn't reported as
            // removed while it is also among the parts.
            std::unordered_set<std::string_view> present;
            for (const Part &p : parts_) present.insert(p.id);
            for (auto it = after; it != removed_.end(); ++it)
                if (!present.count(it->second)) removed.push_back(it->second);
        }
    } else {
        shown = matched;
    }
    if (query.sort != SummarySort::listed) {
        // Sorting by name falls to the default and returns 0, which leaves the whole decision to
        // the name comparison below.
        auto primary = [&](const MonitorInfo &a, const MonitorInfo &b) -> int {
            auto cmp = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
            switch (query.sort) {
                case SummarySort::status:
                    return cmp(status_rank(a.status), status_rank(b.status));
                case SummarySort::uptime:
                    return cmp(a.uptime_90d, b.uptime_90d);
                case SummarySort::latency:
                    return cmp(a.latency_ms, b.latency_ms);
                case SummarySort::last_check:
                    return cmp(a.last_check, b.last_check);
                default:
                    return 0;
            }
        };
        // Descending turns only the chosen field. With "-latency", two monitors at 120 ms still
        // come as "api", then "web". The id settles equal names.
        std::stable_sort(shown.begin(), shown.end(), [&](const Part *x, const Part *y) {
            const int c = primary(x->from, y->from);
            if (c != 0) return query.descending ? c > 0 : c < 0;
            // Names in folded case first, so "api" comes before "Web".
            const std::string_view xf = std::string_view(x->folded).substr(0, x->from.name.size());
            const std::string_view yf = std::string_view(y->folded).substr(0, y->from.name.size());
            const bool flip = query.sort == SummarySort::name && query.descending;
            if (xf != yf) return (xf < yf) != flip;
            if (x->from.name != y->from.name) return (x->from.name < y->from.name) != flip;
            return x->id < y->id;
        });
    }
    // An offset past the end gives an empty page: 50 with 20 shown becomes 20, and the answer's
    // "offset" states that 20.
    std::size_t from = std::min(query.offset, shown.size());
    std::size_t to = query.limit ? std::min(shown.size(), from + *query.limit) : shown.size();
    std::string out = fmt::format(R"({{"version":"{}","first_day":{},"full":{},)", version(), first_day_,
                                  base ? "false" : "true");
    if (base) out += fmt::format(R"("since":{},)", quoted(*query.since));
    // "matched" counts everything the filter takes, in a delta as well, so it can exceed the
    // number of monitors listed.
    out += fmt::format(R"("total":{},"matched":{},)", parts_.size(), matched.size());
    if (!base) out += fmt::format(R"("offset":{},)", from);
    out += R"("monitors":[)";
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out += ',';
        // The comma stored in a text belongs to its place in the full list. Here the order and the
        // page differ, so it is skipped and the loop writes its own.
        const Part &p = *shown[i];
        if (query.compact)
            out += p.compact;
        else
            out.append(p.text, p.text.front() == ',' ? 1 : 0);
    }
    out += ']';
    if (base) {
        // May name monitors the client did not hold, since a part that changed without matching is
        // listed whether or not it matched before.
        out += R"(,"removed":[)";
        for (std::size_t i = 0; i < removed.size(); ++i) out += (i > 0 ? "," : "") + quoted(removed[i]);
        out += ']';
    }
    out += '}';
    return out;
}

}  // namespace uptimectl
