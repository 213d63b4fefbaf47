// The monitoring loop: a pool of worker threads that checks each monitor on
// a fixed grid of its interval (a late or long check never shifts the next
// one), until it has finished (once mode) or a stop signal (StopSignal) asks
// it to stop. A worker busy with a slow target holds up only that monitor;
// the others go on, and checks under way always run to their end.
#ifndef UPTIMECTL_LOOP_MONITOR_LOOP_H
#define UPTIMECTL_LOOP_MONITOR_LOOP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "loop/stop_signal.h"
#include "session/view_parser.h"

namespace uptimectl {

struct CheckOutcome {
    std::size_t index = 0;  // position in the loop's monitor list (SIZE_MAX: added since the start)
    std::string id;
    std::string name;
    bool ok = false;  // false: the engine refused the check (message in error)
    int32_t status = 0;
    double latency_ms = 0.0;
    std::string reason;  // when ok: the reason's name ("http_status") and text ("HTTP 503")
    std::string reason_text;
    int64_t previous_status = 2;
    std::string error;
    // Of a monitor that speaks TLS (read_certificate_outcome): the expiry of
    // the certificate its checks saw last (0: none) and its warning span.
    bool tls = false;
    int64_t cert_expiry = 0;
    int64_t cert_expiry_warn_sec = DEFAULT_CERT_EXPIRY_WARN_SEC;
};

// Checks monitor `id` now through the engine, its reason included, into
// `out` (ok, status, latency and reason, or the engine's error).
void check_with_reason(const std::string &id, CheckOutcome &out);
// Reads the certificate part of `out` from the monitor's own view, after
// its check: one view call, so only for monitors that may use TLS.
void read_certificate_outcome(CheckOutcome &out);

// Runs on a worker thread, one call per check; an exception it throws is
// dropped so that a failed report (say, a closed output) never ends the run.
using ResultHandler = std::function<void(const CheckOutcome &)>;

struct LoopResult {
    bool interrupted = false;  // a signal ended the loop
};

class Scheduler;

// A daemon's hold on its running loop: the monitor table's changes and the
// checks asked for over the control socket reach the scheduler through it.
// Safe from any thread; with no loop running, sync does nothing and check
// returns nothing.
class LoopHandle {
public:
    // Makes the loop check exactly the monitors of `table`: new ones are due
    // within a second (or after their interval since a stored last check), deleted
    // ones are never checked again, and the outcome of a check of a deleted
    // one that is under way is dropped.
    void sync(const std::vector<MonitorInfo> &table);
    // Checks the monitor now, or, when the loop is checking it already,
    // waits for that check and returns its outcome, so that one flip never
    // gives two events. Nothing when the loop does not check that id.
    // Once the loop is stopping it starts no check: the outcome is then a
    // failed one saying so.
    std::optional<CheckOutcome> check(const std::string &id);
    // Stops checking these monitors, as sync does for monitors gone from
    // the table, and returns once no check of them is under way: their
    // history is then what it will stay while they are copied or deleted.
    void retire(const std::vector<std::string> &ids);
    // The lock a daemon holds while it changes the table: the loop takes it
    // while it starts and learns the table, so that no change is half made
    // then (a copy beside its original, a monitor retired before the loop
    // could hear of it). Set before the loop runs.
    void set_change_lock(std::mutex &changes) noexcept { change_lock_ = &changes; }
    std::mutex *change_lock() const noexcept { return change_lock_; }
    // True from the moment the loop began to stop, for good.
    bool stopped() const noexcept { return stopped_.load(); }

private:
    friend class Scheduler;
    std::mutex *change_lock_ = nullptr;
    std::shared_mutex mutex_;  // exclusive while a loop attaches or detaches
    Scheduler *scheduler_ = nullptr;
    // Set before the detach waits for the mutex, so that new checks neither
    // start nor keep the detach waiting behind them.
    std::atomic<bool> stopped_{false};
};

// The most check threads a pool starts unless --threads asks for more.
inline constexpr unsigned MAX_CHECK_THREADS = 16;

// The default pool size: one thread per monitor, at most MAX_CHECK_THREADS,
// at least 1.
unsigned default_thread_count(std::size_t monitors) noexcept;

// once: check every monitor exactly once, all due at once, then return.
// Otherwise every monitor is due when its interval has passed since its
// stored last check (within the first second, spread by its id, when never
// checked), then on that grid, and the loop lasts until a signal. `stop` must have been made before any
// thread started, and should outlive the saving of the state so a late signal cannot cut it short.
// on_stopping, when set, runs on the calling thread when a signal arrives,
// with the number of checks still under way. handle, when set, reaches the
// loop while it runs (a loop that is not once mode grows its pool up to
// MAX_CHECK_THREADS, or `threads` when that is larger, as monitors are
// added).
LoopResult run_monitor_loop(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                            unsigned threads, ResultHandler on_result,
                            const std::function<void(std::size_t in_flight)> &on_stopping,
                            LoopHandle *handle = nullptr);

// Which results monitor_until_stopped prints: every one, only those that
// change something (a flip, or a check the engine refused), or none.
enum class ResultLog { results, changes, none };

// What monitor_until_stopped saw.
struct LoopSummary {
    bool interrupted = false;    // a stop signal ended it
    bool output_closed = false;  // standard output failed (its reader left); the loop stopped then
    int output_error = 0;        // errno of that failure (EPIPE for a reader that left)
    bool not_up = false;         // a check found a monitor down or with another non-up status
    bool check_failed = false;   // the engine refused a check
};

// The loop as run and serve both show it: a banner, one line per result on
// standard output (of the results `log` keeps), and a note about the checks
// still under way when a signal stops it. A failed write to standard output stops the loop like a
// signal (SIGPIPE must be ignored for that). also_on_result, when set, sees
// every outcome after its line is printed, on the worker thread that made
// it. on_signal, when set, runs on the calling thread as soon as a signal
// arrives, before the wait for the checks under way. threads 0 means the
// default pool size.
LoopSummary monitor_until_stopped(StopSignal &stop, const std::vector<MonitorInfo> &monitors, bool once,
                                  unsigned threads, const ResultHandler &also_on_result = {},
                                  const std::function<void()> &on_signal = {}, LoopHandle *handle = nullptr,
                                  ResultLog log = ResultLog::results);

}  // namespace uptimectl

#endif  // UPTIMECTL_LOOP_MONITOR_LOOP_H
