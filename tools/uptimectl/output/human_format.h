// Values written the way a person reads them: status words, latencies,
// local times, relative times and percentages.
#ifndef UPTIMECTL_OUTPUT_HUMAN_FORMAT_H
#define UPTIMECTL_OUTPUT_HUMAN_FORMAT_H

#include <cstdint>
#include <string>

#include "output/terminal.h"

namespace uptimectl {

// "UP", "DOWN", "PENDING", or "STATUS n" for a code a host fed in.
std::string status_word(int64_t status);
Colour status_colour(int64_t status) noexcept;
// "DOWN -> UP" when a result changes an up or down status (the flips the
// engine posts to the webhook); "" otherwise.
std::string format_flip(int64_t previous, int64_t status);
// One character of a status strip: a block on a colour terminal, else
// '+' for up, 'x' for down and '?' for anything else.
std::string status_block(int64_t status, bool colour);

// "12.3 ms", "1.25 s"; "-" when nothing was measured yet.
std::string format_latency(double ms, bool measured);
// "2024-05-01 12:00:00" in local time; "@<seconds>" for a time the C
// library cannot place.
std::string format_local_time(int64_t unix_seconds);
// ISO 8601 local time with its offset from UTC, "2024-05-01T14:00:00+02:00";
// "@<seconds>" for a time the C library cannot place.
std::string format_iso_local_time(int64_t unix_seconds);
// "just now", "42s ago", "5m ago", "3h ago", "2d ago"; "in 5m" for a time
// ahead of `now`; "never" for 0.
std::string format_relative_time(int64_t unix_seconds, int64_t now);
// "99.95%".
std::string format_percent(double percent);

}  // namespace uptimectl

#endif  // UPTIMECTL_OUTPUT_HUMAN_FORMAT_H
