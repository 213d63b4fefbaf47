// The calling thread waits on the stop signal while the workers check; the
// scheduler's finish and a signal both end the wait.
#include "monitor_loop.h"

namespace uptimectl {

std::vector<ScheduledMonitor> schedule_of(const std::vector<MonitorInfo> &monitors) {
    std::vector<ScheduledMonitor> out;
    for (const MonitorInfo &m : monitors) out.push_back({m.id, m.interval_sec, m.last_check, m.status});
    return out;
}

LoopResult run_monitor_loop(StopSignal &stop, std::vector<ScheduledMonitor> monitors, bool once,
                            unsigned threads, Scheduler::ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping) {
    Scheduler scheduler(std::move(monitors), once, std::move(on_result), [&stop] { stop.wake(); });
    scheduler.start(threads);
    LoopResult result;
    result.interrupted = stop.wait();
    scheduler.stop();
    if (result.interrupted && on_stopping) on_stopping(scheduler.in_flight());
    scheduler.join();
    return result;
}

}  // namespace uptimectl
