// Formatting of statuses, latencies and times for tables and run lines.
#include "output/human_format.h"

#include <fmt/format.h>

#include <ctime>

#include "uptime_engine.h"

namespace uptimectl {

std::string status_word(int64_t status) {
    switch (status) {
        case STATUS_UP:
            return "UP";
        case STATUS_DOWN:
            return "DOWN";
        case STATUS_PENDING:
            return "PENDING";
        default:
            return fmt::format("STATUS {}", status);
    }
}

Colour status_colour(int64_t status) noexcept {
    switch (status) {
        case STATUS_UP:
            return Colour::green;
        case STATUS_DOWN:
            return Colour::red;
        case STATUS_PENDING:
            return Colour::yellow;
        default:
            return Colour::magenta;
    }
}

std::string format_flip(int64_t previous, int64_t status) {
    if (previous == STATUS_PENDING || previous == status) return "";
    return status_word(previous) + " -> " + status_word(status);
}

std::string status_block(int64_t status, bool colour) {
    if (colour) return paint("\u2588", status_colour(status), true);
    return status == STATUS_UP ? "+" : status == STATUS_DOWN ? "x" : "?";
}

std::string format_latency(double ms, bool measured) {
    if (!measured) return "-";
    if (ms >= 1000.0) return fmt::format("{:.2f} s", ms / 1000.0);
    return fmt::format("{:.1f} ms", ms);
}

namespace {

// The local time in strftime's `pattern`, or "@<seconds>" for a time the C
// library cannot place (a year beyond its range, as at the int64 limits).
std::string local_time(int64_t unix_seconds, const char *pattern) {
    static_assert(sizeof(std::time_t) >= sizeof(int64_t), "every Unix time fits a time_t");
    std::string fallback = fmt::format("@{}", unix_seconds);
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return fallback;
    char text[96];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &local);
    return length == 0 ? fallback : std::string(text, length);
}

}  // namespace

std::string format_local_time(int64_t unix_seconds) {
    return local_time(unix_seconds, "%Y-%m-%d %H:%M:%S");
}

std::string format_iso_local_time(int64_t unix_seconds) {
    std::string text = local_time(unix_seconds, "%Y-%m-%dT%H:%M:%S%z");
    // strftime writes the offset as +hhmm; the extended form has a colon.
    if (text.size() <= 5 || text.front() == '@') return text;
    const std::size_t minutes = text.size() - 2;
    return text.substr(0, minutes) + ':' + text.substr(minutes);
}

std::string format_relative_time(int64_t unix_seconds, int64_t now) {
    if (unix_seconds == 0) return "never";
    // The distance in unsigned arithmetic: two int64 values can lie further
    // apart than int64 reaches.
    const bool ahead = unix_seconds > now;
    const uint64_t span = ahead ? static_cast<uint64_t>(unix_seconds) - static_cast<uint64_t>(now)
                                : static_cast<uint64_t>(now) - static_cast<uint64_t>(unix_seconds);
    if (span < 2) return "just now";
    std::string amount;
    if (span < 60)
        amount = fmt::format("{}s", span);
    else if (span < 3600)
        amount = fmt::format("{}m", span / 60);
    else if (span < 86400)
        amount = fmt::format("{}h", span / 3600);
    else
        amount = fmt::format("{}d", span / 86400);
    return ahead ? "in " + amount : amount + " ago";
}

std::string format_percent(double percent) {
    return fmt::format("{:.2f}%", percent);
}

}  // namespace uptimectl
