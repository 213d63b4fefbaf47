// The printed side of the monitoring loop: result lines and progress notes.
#include "monitoring.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "human_format.h"
#include "monitor_loop.h"
#include "table.h"
#include "terminal.h"

namespace uptimectl {
namespace {

// Runs the monitoring loop and turns each outcome into one line of text. The name column is
// measured once before the loop starts; after that the worker threads build their lines on their
// own and share a mutex just for the write and flush, so lines do not mix. Progress notes go to
// standard error, which leaves standard output to the results.
constexpr std::size_t NAME_WIDTH_LIMIT = 32;

// One result line: local time, name, status, latency and the flip, if any.
std::string result_line(const MonitorInfo &m, const CheckOutcome &o, std::size_t name_width, bool colour) {
    const std::string when = format_local_time(static_cast<int64_t>(std::time(nullptr)));
    std::string name = m.name;
    // Padding counts display columns rather than bytes. A name wider than the limit is not cut, so
    // its line runs further right.
    if (display_width(name) < name_width) name += std::string(name_width - display_width(name), ' ');
    if (!o.ok)
        return fmt::format("{}  {}  {}  {}\n", when, name, paint("ERROR", Colour::red, colour), o.error);
    const std::string word = status_word(o.status);
    // Padded after painting, by the length of the bare word, so colour codes do not count: a
    // two-letter word gets two spaces. The min keeps the unsigned subtraction from wrapping on
    // words longer than four.
    const std::string status = paint(word, status_colour(o.status), colour) +
                               std::string(4 - std::min<std::size_t>(4, word.size()), ' ');
    std::string line =
        fmt::format("{}  {}  {}  {:>10}", when, name, status, format_latency(o.latency_ms, true));
    const std::string flip = format_flip(o.previous_status, o.status);
    if (!flip.empty()) line += "  " + paint(flip, status_colour(o.status), colour);
    return line + "\n";
}

}  // namespace

void monitor_until_stopped(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                           unsigned threads, const Scheduler::ResultHandler &also_on_result) {
    if (threads == 0) threads = default_thread_count(monitors.size());
    std::size_t name_width = 0;
    for (const MonitorInfo &m : monitors) name_width = std::max(name_width, display_width(m.name));
    name_width = std::min(name_width, NAME_WIDTH_LIMIT);
    const bool colour = colour_enabled();
    if (!once)
        fmt::print(stderr, "Monitoring {} {} with {} {}; press Ctrl-C to stop\n", monitors.size(),
                   monitors.size() == 1 ? "monitor" : "monitors", threads,
                   threads == 1 ? "thread" : "threads");

    std::mutex output;
    auto on_result = [&](const CheckOutcome &o) {
        // The index fits this list because schedule_of keeps its order.
        const std::string line = result_line(monitors[o.index], o, name_width, colour);
        {
            std::lock_guard lock(output);
            std::fputs(line.c_str(), stdout);
            std::fflush(stdout);
        }
        // Called outside the lock, so a slow handler does not hold up other workers' lines, but
        // calls from several workers can overlap.
        if (also_on_result) also_on_result(o);
    };
    auto on_stopping = [](std::size_t in_flight) {
        if (in_flight > 0) fmt::print(stderr, "Stopping: waiting for {} check(s) under way\n", in_flight);
    };
    // The callbacks refer to locals of this function, so they must not run after it returns;
    // run_monitor_loop joins the scheduler first.
    run_monitor_loop(stop, schedule_of(monitors), once, threads, on_result, on_stopping);
}

}  // namespace uptimectl
