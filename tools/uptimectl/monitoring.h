// The monitoring loop as run and serve both show it: a banner, one line per
// result on standard output, and a note about the checks still under way when
// a signal stops it.
#ifndef UPTIMECTL_MONITORING_H
#define UPTIMECTL_MONITORING_H

#include <vector>

#include "scheduler.h"
#include "stop_signal.h"
#include "views.h"

namespace uptimectl {

// Checks the monitors until a signal (or, with once, until each was checked
// once), printing each result; also_on_result, when set, sees every outcome
// after its line is printed, on the worker thread that made it. threads 0
// means the default pool size.
void monitor_until_stopped(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                           unsigned threads, const Scheduler::ResultHandler &also_on_result = {});

}  // namespace uptimectl

#endif  // UPTIMECTL_MONITORING_H
