/*
 * Worker threads draw job indexes from one shared counter until it reaches count or a stop is
 * flagged, so no index is checked twice, while the calling thread waits for them to finish or for
 * a signal.
 */
#include "loop/check_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace uptimectl {

bool run_check_pool(std::size_t count, unsigned threads,
                    const std::function<CheckOutcome(std::size_t index)> &check,
                    const ResultHandler &on_result, StopSignal *stop) {
    const std::size_t size = std::min<std::size_t>(count, std::max(threads, 1u));
    if (size == 0) return false;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> working{size};
    auto work = [&] {
        for (std::size_t i; !stopping.load() && (i = next.fetch_add(1)) < count;) {
            CheckOutcome outcome = check(i);
            outcome.index = i;
            on_result(outcome);
        }
        // The last one out ends the wait for a signal.
        if (working.fetch_sub(1) == 1 && stop != nullptr) stop->wake();
    };
    bool interrupted = false;
    {
        std::vector<std::jthread> pool;  // joined however this block is left
        pool.reserve(size);
        for (std::size_t t = 0; t < size; ++t) pool.emplace_back(work);
        // With no stop signal given, the only wait is the join at the block's end.
        if (stop != nullptr && stop->wait()) {
            interrupted = true;
            // Set before the block joins the pool, or the workers would first go through every
            // index left.
            stopping = true;
        }
    }
    return interrupted;
}

}  // namespace uptimectl
