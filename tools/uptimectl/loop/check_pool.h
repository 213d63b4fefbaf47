// A pool for a round of checks asked for at once (check, and its request
// through a daemon): each job is checked once, on up to a given number of
// threads, while the calling thread waits.
#ifndef UPTIMECTL_LOOP_CHECK_POOL_H
#define UPTIMECTL_LOOP_CHECK_POOL_H

#include <cstddef>
#include <functional>

#include "loop/monitor_loop.h"
#include "loop/stop_signal.h"

namespace uptimectl {

// Runs check(i) for every i below `count` on min(count, threads) threads
// (threads 0 is taken as 1), giving each outcome, its index set to i, to
// on_result on the thread that made it. With `stop`, a stop signal lets the
// checks under way finish and starts no other one; the result is then
// true. Returns once no check runs.
bool run_check_pool(std::size_t count, unsigned threads,
                    const std::function<CheckOutcome(std::size_t index)> &check,
                    const ResultHandler &on_result, StopSignal *stop);

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_CHECK_POOL_H
