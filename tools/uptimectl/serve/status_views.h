// What serve's page and API draw beyond the engine's own views: the day
// counters of each monitor's heartbeats file laid out as the last 90 days,
// the overview's reduced latency series, a monitor's flips, and the SVG
// badges. Pure functions of their inputs, so the routes decide what is read
// and when.
#ifndef UPTIMECTL_SERVE_STATUS_VIEWS_H
#define UPTIMECTL_SERVE_STATUS_VIEWS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/heartbeat_reader.h"
#include "session/view_parser.h"

namespace uptimectl {

// Days shown: today (UTC) and the 89 before it.
constexpr int SHOWN_DAYS = 90;
// The most points of a monitor's series in the overview.
constexpr int SERIES_POINTS = 120;

// "YYYY-MM-DD" of a day number (Unix seconds / 86400), in UTC.
std::string day_date(int64_t day);

// One bucket of the overview's series: the heartbeats whose time falls in
// [start, start + step).
struct SeriesPoint {
    int64_t start = 0;
    int count = 0;
    double min = 0.0, mean = 0.0, max = 0.0;
    int downs = 0;
};

struct Series {
    int64_t step = 0;                 // seconds; 0 for an empty ring
    std::vector<SeriesPoint> points;  // by start, buckets without heartbeats left out
};

// The bucket width for heartbeats from `oldest` to `newest`: the smallest of
// a fixed ladder of widths that divide a day (then whole days, doubling)
// that cuts the span into at most SERIES_POINTS - 2 widths, so that buckets
// aligned to multiples of it number at most SERIES_POINTS. The width moves
// only when the span crosses a rung, so it stays put while a full ring
// rolls on.
int64_t series_step(int64_t oldest, int64_t newest);

// The ring in buckets aligned to multiples of series_step of its oldest and
// newest times: a new heartbeat changes its own bucket (and a dropped one
// the first), never the others.
Series bucket_series(const std::vector<StoredHeartbeat> &ring);

// What a bucket of the series is made from, so that a reader that takes
// heartbeats as they come can add them to it: the bucket's index (its start
// over the step), and the sum of its latencies, added in the ring's order.
struct SeriesBucket {
    int64_t index = 0;
    int count = 0;
    double sum = 0.0, min = 0.0, max = 0.0;
    int downs = 0;
};
// The index of the bucket of width `step` that a heartbeat at `time` falls in.
int64_t series_bucket_index(int64_t time, int64_t step);
// The buckets of `ring` at `step`, by index, those without heartbeats left
// out: the same sums as bucket_series makes.
std::vector<SeriesBucket> series_buckets(const std::vector<StoredHeartbeat> &ring, int64_t step);
// Adds a heartbeat to its bucket, as bucket_series adds the heartbeats of one
// bucket in the ring's order.
void add_to_bucket(SeriesBucket &bucket, const StoredHeartbeat &beat);
// The series of buckets made at `step`.
Series series_of(const std::vector<SeriesBucket> &buckets, int64_t step);

// The overview: {"first_day", "monitors": [...]}, each monitor with its
// view fields ("stale": true after "status" for a stale one),
// "uptime_90d_without_maintenance" (the percent of the 90 days
// with the results taken in maintenance windows left out, null when none
// was) and "reason" and "reason_text" (as read_reasons fills them: empty
// for an up monitor), "tls_cert_expiry" and "cert_expiry_warn" (in
// seconds) when a certificate was seen (as read_certificates fills them),
// "days" as 90 [up, total] pairs from first_day on,
// "series_step", "series_start" (the first bucket's start) and "series":
// per bucket [seconds from the previous bucket's start (the first: from
// series_start, so 0), min, mean, max, downs]. It holds no clock of its
// own, so the same heartbeats give the same bytes. Its text is
// summary_head, then each monitor's summary_entry with commas between, then
// the close of the list and the version (SummaryBook's), so that the part
// of a monitor whose heartbeats held still can be kept from one build to
// the next.
std::string summary_head(int64_t now);
std::string summary_entry(const MonitorInfo &monitor, std::optional<double> without_maintenance,
                          const std::vector<DayCounter> &days, const Series &series, int64_t now);
// A monitor's fields of the overview without its days and series: what the
// compact list shows.
std::string summary_compact_entry(const MonitorInfo &monitor, std::optional<double> without_maintenance);

// One monitor: its fields as in the overview, "days" as 90 objects {"day",
// "date", "up", "total", "percent" (null without data)}, oldest first, and
// "flips", the status changes in its heartbeats, newest first, each with
// the reason of the result that made it (empty from the plain view).
std::string monitor_json(const MonitorInfo &monitor, std::optional<double> without_maintenance,
                         const StoredHistory &history, const std::vector<HeartbeatInfo> &heartbeats,
                         int64_t now);

// The 90 days alone, as in monitor_json.
std::string days_json(const StoredHistory &history, int64_t now);

// A flat badge "status | up" (or down, pending) and "uptime 90d | 99.95%",
// the latter with a third box "99.99% without maintenance" when results
// were taken in maintenance windows.
std::string status_badge(const MonitorInfo &monitor);
std::string uptime_badge(const MonitorInfo &monitor,
                         std::optional<double> without_maintenance = std::nullopt);

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_STATUS_VIEWS_H
