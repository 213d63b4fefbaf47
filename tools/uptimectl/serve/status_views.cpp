// JSON through yyjson's mutable documents (strings copied in, so nothing
// borrowed outlives a call); badges as plain SVG text whose only variable
// parts are words and figures of this file's own making.
#include "serve/status_views.h"

#include <fmt/format.h>
#include <yyjson.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "base/json_doc.h"

namespace uptimectl {
namespace {

constexpr int64_t DAY_SECONDS = 86400;

// Throws std::bad_alloc when yyjson cannot allocate; the server answers 500.
std::string written(yyjson_mut_doc *doc, yyjson_mut_val *root) {
    yyjson_mut_doc_set_root(doc, root);
    std::optional<std::string> text = ue::json_text(doc, YYJSON_WRITE_ALLOW_INVALID_UNICODE);
    if (!text) throw std::bad_alloc();
    return std::move(*text);
}

// Tenths of a millisecond below 10 ms, whole ones above: finer than the
// chart's pixels, and a few bytes less per figure in every refresh.
double chart_ms(double ms) {
    return ms < 10.0 ? std::round(ms * 10.0) / 10.0 : std::round(ms);
}

// A whole figure goes out without yyjson's ".0".
void add_ms(yyjson_mut_doc *doc, yyjson_mut_val *arr, double ms) {
    const double rounded = chart_ms(ms);
    if (rounded == std::floor(rounded) && std::fabs(rounded) < 1e15)
        yyjson_mut_arr_add_int(doc, arr, static_cast<int64_t>(rounded));
    else
        yyjson_mut_arr_add_real(doc, arr, rounded);
}

void add_string(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key, const std::string &value) {
    yyjson_mut_obj_add_strncpy(doc, obj, key, value.data(), value.size());
}

yyjson_mut_val *monitor_object(yyjson_mut_doc *doc, const MonitorInfo &m,
                               std::optional<double> without_maintenance) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    add_string(doc, obj, "id", m.id);
    add_string(doc, obj, "name", m.name);
    yyjson_mut_obj_add_int(doc, obj, "type", m.type);
    add_string(doc, obj, "type_name", m.type_name);
    add_string(doc, obj, "target", m.target);
    yyjson_mut_obj_add_int(doc, obj, "interval_sec", m.interval_sec);
    yyjson_mut_obj_add_int(doc, obj, "status", m.status);
    if (m.stale) yyjson_mut_obj_add_true(doc, obj, "stale");
    yyjson_mut_obj_add_real(doc, obj, "latency_ms", m.latency_ms);
    yyjson_mut_obj_add_int(doc, obj, "last_check", m.last_check);
    yyjson_mut_obj_add_real(doc, obj, "uptime_90d", m.uptime_90d);
    if (without_maintenance)
        yyjson_mut_obj_add_real(doc, obj, "uptime_90d_without_maintenance", *without_maintenance);
    else
        yyjson_mut_obj_add_null(doc, obj, "uptime_90d_without_maintenance");
    add_string(doc, obj, "reason", m.reason);
    add_string(doc, obj, "reason_text", m.reason_text);
    if (m.tls_cert_expiry != 0) {
        yyjson_mut_obj_add_int(doc, obj, "tls_cert_expiry", m.tls_cert_expiry);
        yyjson_mut_obj_add_int(doc, obj, "cert_expiry_warn", m.cert_expiry_warn_sec);
    }
    return obj;
}

int64_t first_shown_day(int64_t now) {
    return now / DAY_SECONDS - (SHOWN_DAYS - 1);
}

// The counters of the shown days, index 0 the oldest; days without data
// stay zero. Buckets outside the shown days are left out.
std::vector<DayCounter> shown_days(const std::vector<DayCounter> &days, int64_t now) {
    const int64_t first = first_shown_day(now);
    std::vector<DayCounter> out(SHOWN_DAYS);
    for (int i = 0; i < SHOWN_DAYS; ++i) out[static_cast<std::size_t>(i)].day = first + i;
    for (const DayCounter &d : days)
        if (d.day >= first && d.day < first + SHOWN_DAYS) out[static_cast<std::size_t>(d.day - first)] = d;
    return out;
}

yyjson_mut_val *day_objects(yyjson_mut_doc *doc, const StoredHistory &history, int64_t now) {
    yyjson_mut_val *arr = yyjson_mut_arr(doc);
    for (const DayCounter &d : shown_days(history.days, now)) {
        yyjson_mut_val *obj = yyjson_mut_arr_add_obj(doc, arr);
        yyjson_mut_obj_add_int(doc, obj, "day", d.day);
        add_string(doc, obj, "date", day_date(d.day));
        yyjson_mut_obj_add_uint(doc, obj, "up", d.up);
        yyjson_mut_obj_add_uint(doc, obj, "total", d.total);
        if (d.total == 0)
            yyjson_mut_obj_add_null(doc, obj, "percent");
        else
            yyjson_mut_obj_add_real(doc, obj, "percent", std::round(d.up * 10000.0 / d.total) / 100.0);
    }
    return arr;
}

// The series in the summary's shape; every heartbeat counts in exactly
// one bucket.
void add_series(yyjson_mut_doc *doc, yyjson_mut_val *obj, const Series &series) {
    const int64_t start = series.points.empty() ? 0 : series.points.front().start;
    yyjson_mut_obj_add_int(doc, obj, "series_step", series.step);
    yyjson_mut_obj_add_int(doc, obj, "series_start", start);
    yyjson_mut_val *points = yyjson_mut_obj_add_arr(doc, obj, "series");
    int64_t previous = start;
    for (const SeriesPoint &point : series.points) {
        yyjson_mut_val *p = yyjson_mut_arr_add_arr(doc, points);
        yyjson_mut_arr_add_int(doc, p, point.start - previous);
        previous = point.start;
        add_ms(doc, p, point.min);
        add_ms(doc, p, point.mean);
        add_ms(doc, p, point.max);
        yyjson_mut_arr_add_int(doc, p, point.downs);
    }
}

// Times beyond any clock's (wild ones in a foreign file) are held within
// ±2^50 s, where every bucket sum below stays clear of overflow.
int64_t held_time(int64_t t) {
    constexpr int64_t LIMIT = INT64_C(1) << 50;
    return std::clamp(t, -LIMIT, LIMIT);
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0);
}

// Width of a badge text in pixels at 11px Verdana-like glyphs: close enough
// that the words never overflow their box.
int text_width(const std::string &text) {
    int width = 0;
    for (char c : text)
        width += (c == 'i' || c == 'l' || c == '.' || c == ' ') ? 4 : (c == 'm' || c == '%') ? 10 : 7;
    return width;
}

const char *uptime_colour(double percent) {
    return percent >= 99.5 ? "#1a7f37" : percent >= 95.0 ? "#9a6700" : "#cf222e";
}

// Floor, so that 99.996 never reads as a perfect 100.00%. The product of a
// two-place value such as 0.29 and 100 may fall a hair short of the whole
// number (28.999999999999996); the nudge, far below what 90 days of checks
// can resolve, keeps such a value from showing one step lower.
std::string percent_text(double percent) {
    return fmt::format("{:.2f}%", std::floor(percent * 100.0 + 1e-9) / 100.0);
}

// A badge of three boxes: label, value, and a second value in its own colour.
std::string badge(const std::string &label, const std::string &value, const char *colour,
                  const std::string &second, const char *second_colour) {
    const int left = text_width(label) + 12, middle = text_width(value) + 12, right = text_width(second) + 12;
    const int width = left + middle + right;
    return fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="20" role="img" aria-label="{1}: {2}, {3}">)"
        R"(<title>{1}: {2}, {3}</title>)"
        R"(<rect width="{4}" height="20" rx="3" fill="#555"/>)"
        R"(<rect x="{4}" width="{5}" height="20" fill="{6}"/>)"
        R"(<rect x="{7}" width="{8}" height="20" rx="3" fill="{9}"/>)"
        R"(<rect x="{7}" width="4" height="20" fill="{9}"/>)"
        R"(<g fill="#fff" text-anchor="middle" font-family="Verdana,DejaVu Sans,sans-serif" font-size="11">)"
        R"(<text x="{10}" y="14">{1}</text><text x="{11}" y="14">{2}</text><text x="{12}" y="14">{3}</text></g></svg>)"
        "\n",
        width, label, value, second, left, middle, colour, left + middle, right, second_colour, left / 2,
        left + middle / 2, left + middle + right / 2);
}

std::string badge(const std::string &label, const std::string &value, const char *colour) {
    const int left = text_width(label) + 12, right = text_width(value) + 12, width = left + right;
    return fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="20" role="img" aria-label="{1}: {2}">)"
        R"(<title>{1}: {2}</title>)"
        R"(<rect width="{3}" height="20" rx="3" fill="#555"/>)"
        R"(<rect x="{3}" width="{4}" height="20" rx="3" fill="{5}"/>)"
        R"(<rect x="{3}" width="4" height="20" fill="{5}"/>)"
        R"(<g fill="#fff" text-anchor="middle" font-family="Verdana,DejaVu Sans,sans-serif" font-size="11">)"
        R"(<text x="{6}" y="14">{1}</text><text x="{7}" y="14">{2}</text></g></svg>)"
        "\n",
        width, label, value, left, right, colour, left / 2, left + right / 2);
}

}  // namespace

std::string day_date(int64_t day) {
    // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
    const int64_t z = day + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

int64_t series_step(int64_t oldest, int64_t newest) {
    // Each rung divides 86400, so buckets fall on whole minutes, hours and
    // UTC days.
    static constexpr int64_t LADDER[] = {1,    2,    5,    10,    15,    20,    30,    45,   60,
                                         90,   120,  180,  300,   600,   900,   1200,  1800, 2700,
                                         3600, 5400, 7200, 10800, 14400, 21600, 43200, 86400};
    const int64_t widths = SERIES_POINTS - 2;
    oldest = held_time(oldest);
    newest = held_time(newest);
    const int64_t span = newest > oldest ? newest - oldest : 0;
    for (const int64_t step : LADDER)
        if (step * widths >= span) return step;
    int64_t step = 86400;
    while (step * widths < span) step *= 2;
    return step;
}

int64_t series_bucket_index(int64_t time, int64_t step) {
    return floor_div(held_time(time), step);
}

std::vector<SeriesBucket> series_buckets(const std::vector<StoredHeartbeat> &ring, int64_t step) {
    std::vector<SeriesBucket> out;
    if (ring.empty() || step <= 0) return out;
    const auto [lo, hi] = std::minmax_element(
        ring.begin(), ring.end(),
        [](const StoredHeartbeat &a, const StoredHeartbeat &b) { return a.time < b.time; });
    const int64_t first = series_bucket_index(lo->time, step);
    const std::size_t buckets = static_cast<std::size_t>(series_bucket_index(hi->time, step) - first + 1);
    std::vector<SeriesBucket> all(buckets);
    // The ring runs in time order but for a clock set back, so heartbeats
    // come in runs of one bucket: a run is summed in locals and added to its
    // bucket when the next one starts.
    int64_t from = 0, to = 0;  // the times of the run's bucket; none yet
    std::size_t at = 0;
    double lo_ms = 0.0, hi_ms = 0.0, sum = 0.0;
    int count = 0, downs = 0;
    auto flush = [&] {
        if (count == 0) return;
        SeriesBucket &b = all[at];
        b.min = b.count == 0 ? lo_ms : std::min(b.min, lo_ms);
        b.max = b.count == 0 ? hi_ms : std::max(b.max, hi_ms);
        b.count += count;
        b.downs += downs;
        b.sum += sum;
    };
    for (const StoredHeartbeat &beat : ring) {
        const int64_t t = held_time(beat.time);
        const double ms = beat.latency_ms;
        if (t < from || t >= to || count == 0) {
            flush();
            const int64_t index = floor_div(t, step);
            at = static_cast<std::size_t>(index - first);
            from = index * step;
            to = from + step;
            lo_ms = hi_ms = ms;
            sum = 0.0;
            count = downs = 0;
        }
        lo_ms = std::min(lo_ms, ms);
        hi_ms = std::max(hi_ms, ms);
        sum += ms;
        ++count;
        downs += beat.status == 0;
    }
    flush();
    for (std::size_t k = 0; k < buckets; ++k) {
        if (all[k].count == 0) continue;
        all[k].index = first + static_cast<int64_t>(k);
        out.push_back(all[k]);
    }
    return out;
}

void add_to_bucket(SeriesBucket &bucket, const StoredHeartbeat &beat) {
    const double ms = beat.latency_ms;
    bucket.min = bucket.count == 0 ? ms : std::min(bucket.min, ms);
    bucket.max = bucket.count == 0 ? ms : std::max(bucket.max, ms);
    bucket.sum += ms;
    ++bucket.count;
    bucket.downs += beat.status == 0;
}

Series series_of(const std::vector<SeriesBucket> &buckets, int64_t step) {
    Series series;
    if (buckets.empty()) return series;
    series.step = step;
    series.points.reserve(buckets.size());
    for (const SeriesBucket &b : buckets)
        series.points.push_back({b.index * step, b.count, b.min, b.sum / b.count, b.max, b.downs});
    return series;
}

Series bucket_series(const std::vector<StoredHeartbeat> &ring) {
    if (ring.empty()) return {};
    // Oldest and newest by time, not by slot, so that a clock set back
    // still gives buckets in order and no more of them than allowed.
    const auto [lo, hi] = std::minmax_element(
        ring.begin(), ring.end(),
        [](const StoredHeartbeat &a, const StoredHeartbeat &b) { return a.time < b.time; });
    const int64_t step = series_step(lo->time, hi->time);
    return series_of(series_buckets(ring, step), step);
}

std::string summary_head(int64_t now) {
    return fmt::format(R"({{"first_day":{},"monitors":[)", first_shown_day(now));
}

std::string summary_entry(const MonitorInfo &monitor, std::optional<double> without_maintenance,
                          const std::vector<DayCounter> &days_held, const Series &series, int64_t now) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *obj = monitor_object(d, monitor, without_maintenance);
    yyjson_mut_val *days = yyjson_mut_obj_add_arr(d, obj, "days");
    for (const DayCounter &day : shown_days(days_held, now)) {
        yyjson_mut_val *pair = yyjson_mut_arr_add_arr(d, days);
        yyjson_mut_arr_add_uint(d, pair, day.up);
        yyjson_mut_arr_add_uint(d, pair, day.total);
    }
    add_series(d, obj, series);
    return written(d, obj);
}

std::string summary_compact_entry(const MonitorInfo &monitor, std::optional<double> without_maintenance) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    return written(doc.get(), monitor_object(doc.get(), monitor, without_maintenance));
}

std::string monitor_json(const MonitorInfo &monitor, std::optional<double> without_maintenance,
                         const StoredHistory &history, const std::vector<HeartbeatInfo> &heartbeats,
                         int64_t now) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_doc *d = doc.get();
    yyjson_mut_val *root = monitor_object(d, monitor, without_maintenance);
    yyjson_mut_obj_add_val(d, root, "days", day_objects(d, history, now));
    yyjson_mut_val *flips = yyjson_mut_obj_add_arr(d, root, "flips");
    for (std::size_t i = heartbeats.size(); i-- > 1;) {
        if (heartbeats[i].status == heartbeats[i - 1].status) continue;
        yyjson_mut_val *flip = yyjson_mut_arr_add_obj(d, flips);
        yyjson_mut_obj_add_int(d, flip, "time", heartbeats[i].time);
        yyjson_mut_obj_add_int(d, flip, "from", heartbeats[i - 1].status);
        yyjson_mut_obj_add_int(d, flip, "to", heartbeats[i].status);
        add_string(d, flip, "reason", heartbeats[i].reason);
        add_string(d, flip, "reason_text", heartbeats[i].reason_text);
    }
    return written(d, root);
}

std::string days_json(const StoredHistory &history, int64_t now) {
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    return written(doc.get(), day_objects(doc.get(), history, now));
}

std::string status_badge(const MonitorInfo &monitor) {
    if (monitor.stale) return badge("status", "stale", "#6e7781");
    switch (monitor.status) {
        case 1:
            return badge("status", "up", "#1a7f37");
        case 0:
            return badge("status", "down", "#cf222e");
        case 2:
            return badge("status", "pending", "#9a6700");
        default:
            return badge("status", fmt::format("status {}", monitor.status), "#6e7781");
    }
}

std::string uptime_badge(const MonitorInfo &monitor, std::optional<double> without_maintenance) {
    const std::string figure = percent_text(monitor.uptime_90d);
    if (!without_maintenance) return badge("uptime 90d", figure, uptime_colour(monitor.uptime_90d));
    // The engine's figure stays first, where readers of the badge find it;
    // the one without maintenance follows, coloured by its own value.
    return badge("uptime 90d", figure, uptime_colour(monitor.uptime_90d),
                 percent_text(*without_maintenance) + " without maintenance",
                 uptime_colour(*without_maintenance));
}

}  // namespace uptimectl
