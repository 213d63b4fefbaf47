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

std::string format_local_time(int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return fmt::format("@{}", unix_seconds);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string format_relative_time(int64_t unix_seconds, int64_t now) {
    if (unix_seconds == 0) return "never";
    const int64_t delta = now - unix_seconds;
    const int64_t span = delta < 0 ? -delta : delta;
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
    return delta < 0 ? "in " + amount : amount + " ago";
}

std::string format_percent(double percent) {
    return fmt::format("{:.2f}%", percent);
}

}  // namespace uptimectl
