// Runs the scheduler on the calling thread's behalf until it has finished
// (once mode) or SIGINT/SIGTERM asks it to stop; checks under way always end.
#ifndef UPTIMECTL_MONITOR_LOOP_H
#define UPTIMECTL_MONITOR_LOOP_H

#include <vector>

#include "scheduler.h"
#include "views.h"

namespace uptimectl {

struct LoopResult {
    bool interrupted = false;  // a signal ended the loop
};

// The scheduler's view of listed monitors, in the same order.
std::vector<ScheduledMonitor> schedule_of(const std::vector<MonitorInfo> &monitors);

// on_stopping runs on the calling thread when a signal arrives, with the
// number of checks still under way.
LoopResult run_monitor_loop(std::vector<ScheduledMonitor> monitors, bool once, unsigned threads,
                            Scheduler::ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITOR_LOOP_H
