// Runs the scheduler until it has finished (once mode) or SIGINT/SIGTERM
// asks it to stop; checks under way always run to their end.
#ifndef UPTIMECTL_MONITOR_LOOP_H
#define UPTIMECTL_MONITOR_LOOP_H

#include <vector>

#include "scheduler.h"
#include "stop_signal.h"
#include "views.h"

namespace uptimectl {

struct LoopResult {
    bool interrupted = false;  // a signal ended the loop
};

// The scheduler's view of listed monitors, in the same order.
std::vector<ScheduledMonitor> schedule_of(const std::vector<MonitorInfo> &monitors);

// `stop` must have been made before any thread started, and should outlive
// the saving of the state so a late signal cannot cut it short. on_stopping
// runs on the calling thread when a signal arrives, with the number of
// checks still under way.
LoopResult run_monitor_loop(StopSignal &stop, std::vector<ScheduledMonitor> monitors, bool once,
                            unsigned threads, Scheduler::ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping);

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITOR_LOOP_H
