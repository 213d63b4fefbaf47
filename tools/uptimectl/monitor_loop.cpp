// The main thread waits on the stop signal's pipe while the workers check;
// the scheduler's finish and a signal both end the wait.
#include "monitor_loop.h"

#include "stop_signal.h"

namespace uptimectl {

std::vector<ScheduledMonitor> schedule_of(const std::vector<MonitorInfo> &monitors) {
    std::vector<ScheduledMonitor> out;
    for (const MonitorInfo &m : monitors) out.push_back({m.id, m.interval_sec, m.last_check, m.status});
    return out;
}

LoopResult run_monitor_loop(std::vector<ScheduledMonitor> monitors, bool once, unsigned threads,
                            Scheduler::ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping) {
    StopSignal signal;
    Scheduler scheduler(std::move(monitors), once, std::move(on_result), [&signal] { signal.wake(); });
    {
        StopSignalsBlocked blocked;
        scheduler.start(threads);
    }
    LoopResult result;
    result.interrupted = signal.wait();
    scheduler.stop();
    if (result.interrupted && on_stopping) on_stopping(scheduler.in_flight());
    scheduler.join();
    return result;
}

}  // namespace uptimectl
