// The overview of every monitor, built from a list of snapshots whatever
// holds the monitors (one engine, or several), and the answers drawn from
// it: the whole summary shared by every viewer, and the queries that filter,
// sort and page it, or ask for what changed since a version they hold.
//
// Each build that changes anything raises the version; each monitor's part
// keeps the version it last changed in, and the book keeps the monitors
// dropped in the last builds, so that a client holding version V gets the
// parts changed after V and the ids gone since. A version is this book's
// epoch and a count ("1735123456789.42"): one of another book (a server
// started again) or older than the dropped monitors kept gets a whole
// answer.
#ifndef UPTIMECTL_SERVE_SUMMARY_BOOK_H
#define UPTIMECTL_SERVE_SUMMARY_BOOK_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "serve/conditional.h"
#include "serve/followed_history.h"
#include "session/view_parser.h"

namespace uptimectl {

// One monitor as the overview takes it.
struct MonitorSnapshot {
    MonitorInfo monitor;                               // the view fields; the reason when known
    std::string history_path;                          // its heartbeats file
    std::optional<double> uptime_without_maintenance;  // percent; none without results in maintenance
};

// Where a build takes the monitors from: the snapshots now, in the order
// the summary lists them, and what fills in what the view fields lack (the
// reason of one that is not up, the certificate seen last) when its part is
// made again (empty when the snapshots carry it all).
struct SummarySource {
    std::function<std::vector<MonitorSnapshot>()> monitors;
    std::function<void(MonitorInfo &)> details;
};

enum class SummarySort { listed, status, name, uptime, latency, last_check };

// What a client asks of /api/summary besides the whole of it.
struct SummaryQuery {
    std::optional<std::string> since;  // a version held; a delta is asked
    std::vector<std::string> terms;    // each in name, type or target, case folded
    std::vector<int64_t> statuses;     // any of them; empty: every status
    SummarySort sort = SummarySort::listed;
    bool descending = false;
    std::size_t offset = 0;
    std::optional<std::size_t> limit;
    bool compact = false;  // without days and series
    bool plain() const noexcept;
    // The same text for the same question, whatever the order of parameters.
    std::string key() const;
};

// The parameters "since" (a version), "filter" (words), "status" (a comma
// list of up, down, pending or status codes), "sort" (status, name, uptime,
// latency or last_check, a leading "-" for descending), "offset" and
// "limit" (whole numbers; a limit from 1), and "fields" (all or compact).
// Others are ignored, as a cache-busting parameter must be. The reason of
// the first bad one otherwise. A delta holds every change, so since takes no
// offset or limit.
using ParamLookup = std::function<const std::string *(std::string_view)>;
std::variant<SummaryQuery, std::string> parse_summary_query(const ParamLookup &param);

// Whether a version text is of the form this book gives.
bool version_well_formed(std::string_view version) noexcept;

class SummaryBook {
public:
    // The epoch tells this book's versions from those of another.
    explicit SummaryBook(uint64_t epoch);

    // Makes again the parts whose view fields, heartbeats file or uptime
    // without maintenance changed; true when anything changed (and the
    // version went up).
    bool rebuild(std::vector<MonitorSnapshot> snapshots, int64_t now,
                 const std::function<void(MonitorInfo &)> &details);

    std::string version() const;
    // The whole summary ("first_day", "monitors", then "version"), its tag,
    // and its gzip, made when first asked for after a change, the gzip from
    // the parts that changed.
    const std::string &json();
    const std::string &tag();
    const std::string &gzipped();
    const std::string &gzipped_tag();

    // A query's answer: {"version", "first_day", "full", "total" (every
    // monitor), "matched" (those the filter takes), "monitors": the page of
    // those matched, sorted} for a whole answer, with "offset"; a delta
    // instead has "since", and as "monitors" the parts changed after it that
    // match, and as "removed" the ids of those that no longer match or are
    // gone. Answers are kept until the next change, so viewers asking the
    // same share one.
    struct Answer {
        std::string json, tag;
        std::string gzipped, gzipped_tag;  // made when first asked for
    };
    Answer &answer(const SummaryQuery &query);

    std::size_t size() const noexcept { return parts_.size(); }

private:
    struct Part {
        std::string id;
        // What it was made from: the view fields, the uptime without
        // maintenance, the file and its identity and times (the day is the
        // head's, which makes every part again when it changes).
        MonitorInfo from;
        std::optional<double> from_without_maintenance;
        std::string from_path;
        struct FileStamp {
            uint64_t inode = 0;
            int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
            bool operator==(const FileStamp &) const = default;
        } from_file;
        // With the comma before it but for the first; made when a whole
        // answer first needs it, so viewers of the compact list alone never
        // read the heartbeats or draw the days and series.
        std::string text;
        bool text_stale = true;
        std::string compact;   // the fields alone, no comma
        std::string folded;    // name, type and target in lower case, for the filter
        uint64_t changed = 0;  // the version it last changed in
        FollowedHistory history;
        std::size_t hash = 0;                           // of text
        GzipPiece packed;                               // made when a client first takes gzip
        std::size_t packed_from = 0, packed_after = 0;  // the hashes it was made with; 0: none
    };

    // The version a delta may start from; nothing for a whole answer.
    std::optional<uint64_t> delta_base(const std::string &since) const;
    // Makes the texts of the parts that changed since they were last made.
    void make_texts();
    std::string make_answer(const SummaryQuery &query) const;

    const uint64_t epoch_;
    uint64_t version_ = 0;
    // A delta from before this version could miss a dropped monitor.
    uint64_t oldest_delta_ = 0;
    std::string head_;
    int64_t now_ = 0;  // of the last build
    int64_t first_day_ = 0;
    std::vector<Part> parts_;
    std::deque<std::pair<uint64_t, std::string>> removed_;  // (version, id), oldest first
    bool built_ = false;                                    // a build was made
    std::string json_, tag_, gzipped_, gzipped_tag_;        // empty until asked for
    std::map<std::string, Answer> answers_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_SUMMARY_BOOK_H
