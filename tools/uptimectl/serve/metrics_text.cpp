// Writing the metric families: HELP and TYPE once per family, then one sample
// per monitor with its identifying labels.
#include "serve/metrics_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "uptime_engine.h"

namespace uptimectl {
namespace {

// Go's float syntax, which the format uses: shortest round-trip decimal,
// and NaN, +Inf, -Inf spelt its way.
std::string sample_value(double v) {
    // The special values are spelt by hand because fmt would write "nan" and "inf". NaN has no
    // useful sign; infinity takes its sign from the comparison with 0.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

std::string monitor_labels(const MonitorInfo &m) {
    // The braces are left to the caller, so that the check counters can append result and reason
    // to the same set. Each value is escaped here, since a raw quote or line feed in a name would
    // end the value or the sample line early.
    return fmt::format(R"(id="{}",name="{}",type="{}",target="{}")", escape_label_value(m.id),
                       escape_label_value(m.name), escape_label_value(m.type_name),
                       escape_label_value(m.target));
}

void add_family_head(std::string &out, std::string_view name, std::string_view help, std::string_view type) {
    // The help text goes in unescaped, so it has to be a single line without backslashes.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// One gauge family over every monitor; value() returns nothing for a monitor
// that has no sample.
void add_gauge(std::string &out, const std::vector<MonitorInfo> &monitors, std::string_view name,
               std::string_view help,
               const std::function<std::optional<double>(const MonitorInfo &)> &value) {
    // The head is written before any value is asked for, so a family whose monitors all lack a
    // sample still shows its HELP and TYPE lines.
    add_family_head(out, name, help, "gauge");
    for (const MonitorInfo &m : monitors)
        if (const std::optional<double> v = value(m))
            fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, monitor_labels(m),
                           sample_value(*v));
}

// Labels the families set themselves (or that mean something to every
// reader of the format): an extra label of the same name would repeat it.
constexpr std::array<std::string_view, 9> OWN_LABELS{"id",     "name",    "type", "target",  "result",
                                                     "reason", "version", "le",   "quantile"};

bool is_label_name(std::string_view key) {
    if (key.empty() || key.starts_with("__")) return false;
    // Plain ASCII ranges rather than isalpha, whose answer depends on the locale and which must
    // not be given a negative char.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!letter(key.front())) return false;
    return std::all_of(key.begin(), key.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Well-formed UTF-8: no stray or missing continuation byte, no overlong
// form, no surrogate, nothing past U+10FFFF.
bool is_utf8(std::string_view text) {
    // Read as unsigned, because a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // The sequence needs extra + 1 bytes. This test comes before the loop so that p[i] never
        // reads past the end when the text is cut off inside a character.
        if (static_cast<std::size_t>(end - p) <= extra) return false;
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The lead byte alone does not settle these: E0 80 80 decodes to 0 and is overlong, ED A0
        // 80 to the surrogate 0xD800, and F4 90 80 80 to 0x110000, past the last code point.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

// Where the label set of a sample line ends: the index just past its '}',
// with quoted values (which may hold '}' and escaped quotes) skipped.
// npos when the line has no well-formed label set.
std::size_t label_set_end(std::string_view line, std::size_t open) {
    bool quoted = false;
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // A backslash takes the next character with it, so an escaped quote does not close the
            // value. In m{a="}\""} 1 with open at 1, the brace at 5 and the quote at 7 are passed
            // over, the quote at 8 closes, and the result is 10.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '}') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// The code in a reason text "HTTP 503" of a result that failed on its HTTP
// status; nothing for any other reason.
std::optional<double> http_code_of(const MonitorInfo &m) {
    constexpr std::string_view prefix = "HTTP ";
    if (m.reason != "http_status" || !m.reason_text.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = std::string_view(m.reason_text).substr(prefix.size());
    int code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    // The number has to fill the rest of the text: "HTTP 503" gives 503, while "HTTP 503 x" or a
    // bare "HTTP " gives nothing.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return static_cast<double>(code);
}

}  // namespace

const std::vector<std::string_view> &counted_reasons() {
    // Every name but "unknown" and "recorded", which no check gives.
    static const std::vector<std::string_view> reasons = [] {
        // Built once, on the first call, and thread-safe as a local static. The order is fixed
        // from then on, which lets a position in this list serve as the index into each by_reason
        // vector. The views don't own their characters, so the names behind them must outlive
        // every use.
        std::vector<std::string_view> out;
        for (const std::string_view name : reason_names())
            if (name != "unknown" && name != "recorded") out.push_back(name);
        return out;
    }();
    return reasons;
}

CheckCounters::CheckCounters(const std::vector<MonitorInfo> &monitors) {
    // An id listed twice gets one set of counters, as emplace leaves an existing entry alone.
    for (const MonitorInfo &m : monitors) counts_.emplace(m.id, std::make_unique<PerMonitor>());
}

void CheckCounters::count(const std::string &id, int32_t status, std::string_view reason) {
    if (status != STATUS_UP && status != STATUS_DOWN) return;
    const std::vector<std::string_view> &reasons = counted_reasons();
    auto at = std::find(reasons.begin(), reasons.end(), reason);
    // An unlisted name, "unknown" and "recorded" included, is counted under "other". That name has
    // to be in the list, because the position found is used as an index below without another
    // check.
    if (at == reasons.end()) at = std::find(reasons.begin(), reasons.end(), "other");
    PerMonitor *c = nullptr;
    {
        // The usual case needs only the shared lock, so worker threads counting for known monitors
        // don't hold each other up.
        std::shared_lock lock(mutex_);
        const auto it = counts_.find(id);
        if (it != counts_.end()) c = it->second.get();
    }
    if (c == nullptr) {
        std::unique_lock lock(mutex_);
        // Another thread may have added the same id between the two locks. operator[] finds its
        // entry then, and the null test keeps those counters instead of replacing them.
        auto &slot = counts_[id];
        if (!slot) slot = std::make_unique<PerMonitor>();
        c = slot.get();
    }
    // Used after the lock is released: the counters live on the heap behind a unique_ptr, so a
    // rehash of the map doesn't move them, and no entry is ever erased. by_reason keeps the size
    // it was built with.
    Pair &pair = c->by_reason[static_cast<std::size_t>(at - reasons.begin())];
    (status == STATUS_UP ? pair.up : pair.down).fetch_add(1, std::memory_order_relaxed);
    (status == STATUS_UP ? total_.up : total_.down).fetch_add(1, std::memory_order_relaxed);
}

// Takes no lock, as total_ is outside the map. The two loads are independent, so a check counted
// between them may show in one number and not in the other.
CheckCounters::Counts CheckCounters::total() const noexcept {
    return Counts{total_.up.load(std::memory_order_relaxed), total_.down.load(std::memory_order_relaxed)};
}

std::optional<CheckCounters::ReasonCounts> CheckCounters::of(const std::string &id) const {
    // The shared lock keeps the map still while the entry is looked up and copied. Workers that
    // already hold their pointer go on counting meanwhile, so the copy is not one instant's
    // picture across reasons.
    std::shared_lock lock(mutex_);
    const auto it = counts_.find(id);
    if (it == counts_.end()) return std::nullopt;
    ReasonCounts out;
    for (const Pair &p : it->second->by_reason)
        out.push_back({p.up.load(std::memory_order_relaxed), p.down.load(std::memory_order_relaxed)});
    return out;
}

std::string add_extra_label(ExtraLabels &labels, std::string_view argument) {
    // Split at the first '=', so the value may hold more of them: "env=a=b" gives the key "env"
    // and the value "a=b". An empty value is accepted.
    const std::size_t eq = argument.find('=');
    if (eq == std::string_view::npos) return "expected KEY=VALUE";
    const std::string_view key = argument.substr(0, eq);
    const std::string_view value = argument.substr(eq + 1);
    // The key is shown back only once it is known to be plain ASCII.
    if (!is_label_name(key))
        return "the key is not a label name (letters, digits and '_', not starting with a digit or \"__\")";
    if (std::find(OWN_LABELS.begin(), OWN_LABELS.end(), key) != OWN_LABELS.end())
        return fmt::format("'{}' is a label the metrics set themselves", key);
    if (std::any_of(labels.begin(), labels.end(), [&](const auto &l) { return l.first == key; }))
        return fmt::format("'{}' is given twice", key);
    if (!is_utf8(value)) return fmt::format("the value of '{}' is not UTF-8", key);
    // The value is stored raw; with_extra_labels escapes it when writing, and escaping here as
    // well would double the backslashes.
    labels.emplace_back(key, value);
    return {};
}

std::string with_extra_labels(std::string_view text, const ExtraLabels &labels) {
    if (labels.empty()) return std::string(text);
    // Every label is written with a comma before it, as in ,env="x". Where no label precedes them,
    // the first character is dropped with substr(1); that is in range because labels is not empty
    // here.
    std::string added;
    for (const auto &[key, value] : labels)
        fmt::format_to(std::back_inserter(added), ",{}=\"{}\"", key, escape_label_value(value));
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // The line keeps its line feed, so the pieces copied below add up to the same text and a
        // last line without one stays that way.
        const std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        // The metric name ends at whichever comes first, '{' or a space. Comments, blank lines and
        // lines without a name are copied unchanged.
        const std::size_t name_end = line.find_first_of("{ ");
        if (line.starts_with('#') || name_end == std::string_view::npos || name_end == 0) {
            out += line;
            continue;
        }
        if (line[name_end] == ' ') {
            // No label set yet: the extra labels make one.
            out += line.substr(0, name_end);
            // up 1 becomes up{env="x"} 1; the space and all after it follow from name_end on.
            fmt::format_to(std::back_inserter(out), "{{{}}}", std::string_view(added).substr(1));
            out += line.substr(name_end);
            continue;
        }
        const std::size_t end = label_set_end(line, name_end);
        if (end == std::string_view::npos) {
            out += line;
            continue;
        }
        // Before the '}', after a comma only when the set has labels already.
        out += line.substr(0, end - 1);
        // end - 1 is the index of the '}', and it equals name_end + 1 only for an empty "{}". So
        // a{} 1 becomes a{env="x"} 1, and a{id="7"} 1 becomes a{id="7",env="x"} 1.
        out += end - 1 == name_end + 1 ? std::string_view(added).substr(1) : std::string_view(added);
        out += line.substr(end - 1);
    }
    return out;
}

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // One pass over the input, so the backslashes added are never escaped themselves. Other bytes,
    // those of UTF-8 sequences included, go through as they are.
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string metrics_text(const std::vector<MonitorInfo> &monitors, const CheckCounters &counters,
                         int64_t now) {
    std::string out;
    add_gauge(out, monitors, "uptime_monitor_up",
              "Whether the last check of the monitor was up (1) or down (0).",
              [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.status == STATUS_UP) return 1.0;
                  if (m.status == STATUS_DOWN) return 0.0;
                  // Any other status leaves the sample out rather than reporting it as down.
                  return std::nullopt;
              });
    add_gauge(out, monitors, "uptime_monitor_latency_seconds", "Latency of the last check of the monitor.",
              [](const MonitorInfo &m) -> std::optional<double> {
                  // A last_check of 0 stands for no result yet; without this test the monitor
                  // would show a latency although nothing was measured. 250 ms is written as 0.25.
                  if (m.last_check == 0) return std::nullopt;
                  return m.latency_ms / 1000.0;
              });
    add_gauge(out, monitors, "uptime_monitor_last_check_timestamp_seconds",
              "Unix time of the last result of the monitor.",
              [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.last_check == 0) return std::nullopt;
                  return static_cast<double>(m.last_check);
              });
    // Judged by this process's own clock, so a reader whose clock differs
    // still sees a location whose checks stopped, and never one that is only
    // behind or ahead.
    add_gauge(out, monitors, "uptime_monitor_overdue_seconds",
              "Seconds the next check of the monitor is late: now past its last result plus its interval, "
              "0 while it is not due.",
              [now](const MonitorInfo &m) -> std::optional<double> {
                  // Without a last result or a positive interval there is no due time to measure
                  // from. With now 1000, last check 900 and interval 60 the value is 40; with last
                  // check 960 the difference is -20 and max makes it 0.
                  if (m.last_check == 0 || m.interval_sec <= 0) return std::nullopt;
                  return static_cast<double>(std::max<int64_t>(0, now - m.last_check - m.interval_sec));
              });
    add_gauge(out, monitors, "uptime_monitor_uptime_90d_ratio",
              "Share of up results of the monitor over the last 90 days, 0 to 1.",
              [](const MonitorInfo &m) -> std::optional<double> { return m.uptime_90d / 100.0; });
    add_gauge(out, monitors, "uptime_monitor_http_status_code",
              "HTTP status code of the last result of the monitor, when it failed on one.",
              [](const MonitorInfo &m) -> std::optional<double> { return http_code_of(m); });
    add_gauge(out, monitors, "uptime_monitor_tls_cert_expiry_timestamp_seconds",
              "Unix time the leaf TLS certificate of the monitor's target expires, as its checks saw last.",
              [](const MonitorInfo &m) -> std::optional<double> {
                  if (m.tls_cert_expiry == 0) return std::nullopt;
                  return static_cast<double>(m.tls_cert_expiry);
              });
    // Every monitor this process checks has a sample of each result and
    // reason from the start, so the first down after a scrape shows as an
    // increase and no series appears mid-run.
    add_family_head(out, "uptime_monitor_checks_total",
                    "Checks of the monitor run by this process, by result and reason.", "counter");
    const std::vector<std::string_view> &reasons = counted_reasons();
    for (const MonitorInfo &m : monitors) {
        // A copy of the counters, so no lock is held while the lines are formatted. A listed
        // monitor without counters is skipped, unlike one whose counters are still 0.
        const std::optional<CheckCounters::ReasonCounts> c = counters.of(m.id);
        if (!c) continue;
        const std::string labels = monitor_labels(m);
        // All up samples come first, then all down ones, each in the order of counted_reasons(),
        // which is also the order of the copy, so r picks the matching count.
        for (const auto &[result, up] : {std::pair{"up", true}, std::pair{"down", false}})
            for (std::size_t r = 0; r < reasons.size(); ++r)
                fmt::format_to(std::back_inserter(out),
                               "uptime_monitor_checks_total{{{},result=\"{}\",reason=\"{}\"}} {}\n", labels,
                               result, reasons[r], up ? (*c)[r].up : (*c)[r].down);
    }
    // Read after the per-monitor counts while workers go on, so the total need not equal the sum
    // of the samples above.
    const CheckCounters::Counts total = counters.total();
    add_family_head(out, "uptime_checks_total", "Checks run by this process, by result.", "counter");
    fmt::format_to(std::back_inserter(out), "uptime_checks_total{{result=\"up\"}} {}\n", total.up);
    fmt::format_to(std::back_inserter(out), "uptime_checks_total{{result=\"down\"}} {}\n", total.down);
    add_family_head(out, "uptime_build_info", "The version of uptimectl serving these metrics; always 1.",
                    "gauge");
    fmt::format_to(std::back_inserter(out), "uptime_build_info{{version=\"{}\"}} 1\n",
                   escape_label_value(UPTIMECTL_VERSION));
    return out;
}

}  // namespace uptimectl
