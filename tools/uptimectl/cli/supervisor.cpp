/*
 * Runs one worker process per shard from a single poll loop, restarts those that die or fall
 * silent, and passes their reports on to an observer and the alerts. Bytes from a worker's channel
 * gather in its line buffer, and each full line goes through take, which updates that worker's
 * table and queues work for a separate judging thread. Once the loop runs, only its thread changes
 * the workers; other threads read the tables under the mutex. Stop and reload requests just set an
 * atomic flag and write to the wake pipe, and the loop acts on them in its next round. Alerts must
 * be started before run, which ends them after the loop has been joined.
 */
#include "cli/supervisor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "alerts/alert_center.h"
#include "base/fd_io.h"
#include "base/robust.h"
#include "cli/across_shards.h"
#include "cli/alert_options.h"
#include "control/control_client.h"
#include "loop/hangup_signal.h"
#include "loop/restart_backoff.h"
#include "loop/worker_process.h"
#include "monitors_file/monitor_file.h"
#include "monitors_file/partition.h"
#include "output/text.h"
#include "session/engine_files.h"
#include "session/engine_session.h"
#include "session/shards.h"
#include "session/stored_table.h"

namespace uptimectl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The word becomes the worker's --log value in start. The return after the switch serves only a
// value outside the enumerators.
const char *log_name(ResultLog log) {
    switch (log) {
        case ResultLog::results:
            return "results";
        case ResultLog::changes:
            return "changes";
        case ResultLog::none:
            return "none";
    }
    return "results";
}

// Wall time for the alerts; the deadlines and restarts here use the steady Clock, which a change
// of the system time cannot move.
int64_t wall_seconds() {
    return static_cast<int64_t>(std::time(nullptr));
}

// The monitors of --config that this run places, its --partition's part
// when it has one.
MonitorFile read_config(const LoopOptions &options) {
    // The file is read anew on each call, which is how a reload sees its edits.
    return parse_monitor_file_part(
        read_text_file(options.config), options.config,
        options.partition.empty() ? std::nullopt : parse_partition(options.partition), MAX_SHARDED_MONITORS);
}

}  // namespace

// Existing shards decide before the file is opened, so an error in the file is not raised here for
// a sharded directory. The comparison is strict: a file, or its partition's part, of exactly
// SHARD_CAPACITY monitors does not call for shards.
bool runs_shards(const std::string &dir, const LoopOptions &options) {
    if (is_sharded(dir)) return true;
    if (!options.has_config) return false;
    return read_config(options).monitors.size() > SHARD_CAPACITY;
}

// One shard's process and what is known of it. The object outlives its processes: start and ended
// renew the process fields, while table, names and backoff carry over from one process to the
// next.
struct Worker {
    std::size_t number = 0;
    std::string dir;
    // Is -1 while no process runs; the loop uses that to skip polling and to decide on a start.
    pid_t pid = -1;
    ue::OwnedFd channel;
    LineBuffer buffer;
    // A worker added while the loop runs still has restart_at at the clock's epoch, so it is due
    // at once and the next round starts it.
    Clock::time_point started{}, heard{}, restart_at{};
    bool live = false;              // told its table since it started
    bool killed = false;            // sent SIGKILL for its silence
    bool spoke = false;             // said anything since it started
    Clock::time_point last_live{};  // when it was last seen alive, or started
    RestartBackoff backoff;
    std::vector<std::string> names;  // with a monitors file: the ones it keeps
    std::vector<MonitorInfo> table;  // as it last told, kept while it is down
};

// Holds two locks, mutex for the workers and alert_mutex for the queue, that are never held
// together: tables are copied under the first and queued under the second after it is released.
struct Supervisor::State {
    GlobalOptions global;
    LoopOptions options;
    std::optional<AlertConfig> alerting;
    std::optional<AlertCenter> alerts;
    mutable std::mutex mutex;  // the workers' tables and liveness, which monitors() reads
    std::vector<std::unique_ptr<Worker>> workers;
    ue::OwnedFd wake_read, wake_write;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> reload_requested{false};
    // When the supervisor last saw every worker healthy (steady clock).
    std::atomic<Clock::rep> healthy_at{0};
    // Needs no lock or atomic, as only the loop's thread touches it; stop_requested is the flag
    // other threads set.
    bool stopping = false;  // every worker was told to stop
    // Made before any thread (the alerts' too), so that none takes SIGHUP.
    std::optional<HangupSignal> hangup;

    // What the alerts are to take, in order, on a thread of their own: a
    // result the alerts are slow to judge must not stop the channels from
    // being read. An empty table is a result; a result with no id a table.
    struct AlertWork {
        std::optional<WorkerResult> result;
        std::vector<MonitorInfo> table;
    };
    static constexpr std::size_t MAX_ALERT_WORK = 100'000;
    std::mutex alert_mutex;
    std::condition_variable alert_wake;
    std::deque<AlertWork> alert_work;
    bool alerts_ending = false;
    Clock::time_point judged_until{};  // once ending: when what is left is dropped
    std::size_t dropped = 0;
    std::thread alert_thread;

    void hand_to_alerts(AlertWork work);
    void judge();
    // Lets the alerts judge what is left for up to `limit`, then ends their thread.
    void end_judging(milliseconds limit) noexcept;

    // Set the flag before calling this. The other way round, the loop could drain the byte, find
    // the flag still false and sleep until its poll times out.
    void wake() noexcept {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n =
            write(wake_write.get(), &byte, 1);  // full: a wake is pending anyway
    }
    void set_names(const std::vector<std::vector<std::string>> &names);
    void start(Worker &w, Clock::time_point now);
    void ended(Worker &w, Clock::time_point now);
    void take(Worker &w, const std::string &line, const std::function<void(const WorkerResult &)> &observer);
    void reload();
    void supervise(const std::function<void(const WorkerResult &)> &observer);
    std::vector<MonitorInfo> every_table() const;
};

Supervisor::Supervisor(const GlobalOptions &global, const LoopOptions &options)
    : state_(std::make_unique<State>()) {
    State &s = *state_;
    // The lambda keeps a reference to the State, which sits on the heap behind state_ and so does
    // not move. A hangup during construction leaves reload_requested set for the loop's first
    // rounds.
    s.hangup.emplace([&s] {
        s.reload_requested = true;
        s.wake();
    });
    s.global = global;
    s.options = options;
    // Checked before any monitor is placed, so that a directory another daemon serves is left as
    // it is.
    if (std::optional<ControlClient> daemon = ControlClient::connect(global.dir))
        throw Failure(fmt::format("a daemon serves '{}' already", global.dir));
    std::optional<MonitorFile> file;
    if (options.has_config) file = read_config(options);
    // The alerts' state lives in the directory, which may be new.
    make_shards_parent(global.dir);
    s.alerting = alert_config_of(options.alerts, global.dir, file ? &*file : nullptr);
    std::vector<std::vector<std::string>> names;
    if (file) {
        names = place_file(global.dir, *file);
    } else {
        const std::vector<std::size_t> shards = existing_shards(global.dir);
        // The last entry counts as the highest shard number, so a list ending in 3 gives four
        // workers, 0 to 3, even when a number between is absent from it.
        names.resize(shards.back() + 1);
    }
    s.set_names(names);
    // The tables as stored, until each worker tells its own.
    const std::vector<std::vector<StoredMonitor>> stored = stored_shards(global.dir);
    // These workers are not live yet, so monitors() gives the stored rows as stale until the first
    // table message replaces them.
    for (std::size_t n = 0; n < stored.size() && n < s.workers.size(); ++n)
        for (const StoredMonitor &m : stored[n]) s.workers[n]->table.push_back(stored_monitor_info(m));
    int ends[2];
    // Non-blocking on both ends: the loop drains the pipe until a read fails, and wake must not
    // stall its caller when the pipe is full. Close-on-exec keeps the ends out of programs this
    // process executes.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Failure(std::string("cannot make the supervisor's wake pipe: ") + std::strerror(errno));
    s.wake_read.reset(ends[0]);
    s.wake_write.reset(ends[1]);
}

// Matters when run was not reached after start_alerts: destroying a thread that is still joinable
// would terminate the process. The zero limit drops what is queued; after a finished run the
// thread is already joined and this does nothing.
Supervisor::~Supervisor() {
    state_->end_judging(milliseconds(0));
}

// Adds workers but never removes one. With three workers and names for two shards, the third keeps
// its worker and gets an empty list. Workers are held by pointer, so references to them stay good
// while the vector grows.
void Supervisor::State::set_names(const std::vector<std::vector<std::string>> &names) {
    std::lock_guard lock(mutex);
    while (workers.size() < names.size()) {
        auto w = std::make_unique<Worker>();
        w->number = workers.size();
        w->dir = shard_dir(global.dir, w->number);
        workers.push_back(std::move(w));
    }
    for (std::size_t n = 0; n < workers.size(); ++n)
        workers[n]->names = n < names.size() ? names[n] : std::vector<std::string>();
}

// Call this before run: the loop reads alerts without a lock, relying on it being set before its
// thread starts. A second call finds alerting empty and returns.
void Supervisor::start_alerts(const std::string &status_page) {
    State &s = *state_;
    if (!s.alerting) return;
    if (!status_page.empty()) s.alerting->context.status_page = status_page;
    // The alerts begin with the tables as stored, before any worker has spoken. They must exist
    // before the thread below, which uses them.
    s.alerts.emplace(std::move(*s.alerting), s.global.dir, s.every_table());
    s.alerting.reset();
    s.alert_thread = std::thread([&s] { s.judge(); });
}

// The pointer is good only until run returns, since run destroys the alerts at its end.
const AlertCenter *Supervisor::alerts() const noexcept {
    return state_->alerts ? &*state_->alerts : nullptr;
}

// Takes the mutex itself, so a caller must not hold it already.
std::vector<MonitorInfo> Supervisor::State::every_table() const {
    std::lock_guard lock(mutex);
    std::vector<MonitorInfo> out;
    for (const auto &w : workers) out.insert(out.end(), w->table.begin(), w->table.end());
    return out;
}

std::vector<ShardedMonitor> Supervisor::monitors() const {
    std::lock_guard lock(state_->mutex);
    std::vector<ShardedMonitor> out;
    for (const auto &w : state_->workers)
        for (const MonitorInfo &m : w->table) out.push_back({m, w->number, !w->live});
    return out;
}

std::size_t Supervisor::monitor_count() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    // With a file the placed names are counted, so the number is right even before a worker has
    // told its table.
    for (const auto &w : state_->workers)
        count += state_->options.has_config ? w->names.size() : w->table.size();
    return count;
}

// Zero means the loop has not yet found the workers healthy. The stamp also ages by itself, so a
// loop that hangs is reported unhealthy after WORKER_DEADLINE though nobody clears it.
bool Supervisor::healthy() const noexcept {
    const Clock::time_point seen{Clock::duration(state_->healthy_at.load())};
    return state_->healthy_at.load() != 0 && Clock::now() - seen <= WORKER_DEADLINE;
}

std::vector<std::string> Supervisor::shard_dirs() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    for (const auto &w : state_->workers) out.push_back(w->dir);
    return out;
}

// Starts a process for the shard and resets what belonged to the last one. live stays false until
// the new process tells its table. A Failure here ends supervise on the first start, but on a
// restart it is caught there and tried again later.
void Supervisor::State::start(Worker &w, Clock::time_point now) {
    std::vector<std::string> args = {"uptimectl",    "--dir", w.dir,
                                     "shard-worker", "--log", log_name(options.log)};
    if (options.has_config) args.insert(args.end(), {"--config", options.config});
    if (options.threads > 0) args.insert(args.end(), {"--threads", std::to_string(options.threads)});
    if (w.number > 0) make_shards_parent(global.dir);
    StartedWorker started = start_worker(args);
    w.pid = started.pid;
    w.channel = std::move(started.channel);
    // Drops any half line the last process left, which would otherwise be joined to the new one's
    // first line.
    w.buffer = LineBuffer();
    // Silence is measured from heard, so the deadline must count from this start, not from the
    // last process's final word.
    w.started = w.heard = now;
    // A first start counts as alive until it has had time to say so.
    if (w.last_live == Clock::time_point{}) w.last_live = now;
    w.killed = false;
    w.spoke = false;
    // Sent while the channel still blocks, so that a long list goes out whole; the switch to
    // non-blocking below has to come after it.
    if (options.has_config) {
        const std::string line = names_message(w.names, false);
        iovec part{const_cast<char *>(line.data()), line.size()};
        // A worker that died at once is seen by its channel's end.
        ue::write_all(w.channel.get(), &part, 1);
    }
    if (fcntl(w.channel.get(), F_SETFL, O_NONBLOCK) != 0)
        throw Failure(std::string("cannot set up a worker's channel: ") + std::strerror(errno));
}

// Called once the channel has ended. Closes it, reaps the process and, unless stopping, sets the
// time of the next start. The table is kept, so its monitors are still listed, as stale.
void Supervisor::State::ended(Worker &w, Clock::time_point now) {
    w.channel.reset();
    int status = 0;
    std::string how = "ended";
    if (ue::robust_waitpid(w.pid, &status, 0) == w.pid) {
        if (WIFSIGNALED(status))
            how = fmt::format("was killed by signal {}", WTERMSIG(status));
        else if (WIFEXITED(status))
            how = fmt::format("exited with status {}", WEXITSTATUS(status));
    }
    // Once reaped, the number may be given to another process; -1 keeps the later kill calls from
    // reaching it.
    w.pid = -1;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex);
        w.live = false;
        count = w.table.size();
    }
    // While stopping, an exit is expected: it is neither reported nor followed by a restart.
    if (stopping) return;
    // The backoff is told how long this process ran, counted from its start.
    const milliseconds wait = w.backoff.after_exit(std::chrono::duration_cast<milliseconds>(now - w.started));
    w.restart_at = now + wait;
    fmt::print(stderr, "shard {}: its worker {}; its {} monitor{} are stale until it starts again in {} ms\n",
               w.number, how, count, count == 1 ? "" : "s", wait.count());
}

// Runs on the loop's thread for each complete line; a line that does not parse is skipped. The
// lock is held only while the table changes.
void Supervisor::State::take(Worker &w, const std::string &line,
                             const std::function<void(const WorkerResult &)> &observer) {
    std::optional<WorkerMessage> m = parse_worker_message(line);
    if (!m) return;
    switch (m->kind) {
        // Nothing to store: the read that brought the line has already renewed heard.
        case WorkerMessage::Kind::alive:
        case WorkerMessage::Kind::names:
            return;
        case WorkerMessage::Kind::table: {
            {
                std::lock_guard lock(mutex);
                w.table = std::move(m->table);
                w.live = true;
            }
            // Hands over the tables of all shards, not just this one's, so the monitors of workers
            // that are down stay in what the alerts sync to.
            if (alerts) hand_to_alerts({std::nullopt, every_table()});
            return;
        }
        case WorkerMessage::Kind::result: {
            const WorkerResult &r = m->result;
            {
                std::lock_guard lock(mutex);
                // An id that is not in the table changes no row, yet the result still goes to the
                // observer and the alerts.
                for (MonitorInfo &info : w.table)
                    if (info.id == r.id) {
                        info.status = r.status;
                        info.latency_ms = r.latency_ms;
                        info.last_check = r.time;
                        info.reason = r.reason;
                        info.reason_text = r.reason_text;
                    }
            }
            // Called after the lock is released, so the observer may call monitors() without
            // deadlock and finds this result already in the table.
            if (observer) observer(r);
            if (alerts) hand_to_alerts({r, {}});
            return;
        }
    }
}

// Never waits for the judging itself: a full queue loses its oldest entry, so memory stays bounded
// and the loop keeps reading.
void Supervisor::State::hand_to_alerts(AlertWork work) {
    {
        std::lock_guard lock(alert_mutex);
        if (alert_work.size() >= MAX_ALERT_WORK) {
            // Behind by that much, the oldest results are history only.
            alert_work.pop_front();
            // Prints on the 1st, 10,001st, 20,001st drop and so on, so a long backlog does not
            // flood stderr.
            if (dropped++ % 10'000 == 0)
                fmt::print(stderr, "alerts: behind by {} results; the oldest are recorded but not judged\n",
                           MAX_ALERT_WORK);
        }
        alert_work.push_back(std::move(work));
    }
    alert_wake.notify_one();
}

// The judging thread's body. It takes work in queue order, one item at a time, so results and
// tables reach the alerts in the order the loop saw them.
void Supervisor::State::judge() {
    std::unique_lock lock(alert_mutex);
    for (;;) {
        alert_wake.wait(lock, [&] { return alerts_ending || !alert_work.empty(); });
        // An empty queue here can only mean that the end was asked for. The time limit is checked
        // between items, so an item already being judged is finished even past it.
        if (alert_work.empty() || (alerts_ending && Clock::now() >= judged_until)) return;
        AlertWork work = std::move(alert_work.front());
        alert_work.pop_front();
        // Released while judging, which may be slow, so that hand_to_alerts can go on queueing.
        lock.unlock();
        if (work.result) {
            const WorkerResult &r = *work.result;
            alerts->observe(r.id, r.name, r.status, r.latency_ms, r.time, ResultOrigin::checked, r.reason,
                            r.reason_text);
        } else {
            alerts->sync(work.table, {}, wall_seconds());
        }
        lock.lock();
    }
}

// Does nothing when no alerts were started or the thread is already joined, so run and the
// destructor may both call it.
void Supervisor::State::end_judging(milliseconds limit) noexcept {
    if (!alert_thread.joinable()) return;
    {
        std::lock_guard lock(alert_mutex);
        alerts_ending = true;
        judged_until = Clock::now() + limit;
    }
    alert_wake.notify_all();
    alert_thread.join();
}

// Runs on the loop's own thread, between polls, so no start or exit can happen while the names
// change and are sent. New shards get no message here; the loop starts them.
void Supervisor::State::reload() {
    if (!options.has_config) {
        fmt::print(stderr, "SIGHUP: nothing to reload (no --config file)\n");
        return;
    }
    try {
        const MonitorFile file = read_config(options);
        set_names(place_file(global.dir, file));
        for (const auto &w : workers) {
            // start sends the current names, so a worker that is down misses nothing.
            if (w->pid < 0 || !w->channel) continue;  // takes its names when it starts
            const std::string line = names_message(w->names, true);
            iovec part{const_cast<char *>(line.data()), line.size()};
            const int fd = w->channel.get();
            // Blocking for this one message: a reload is rare, and a
            // worker's read keeps up.
            const int flags = fcntl(fd, F_GETFL);
            if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
                ue::write_all(fd, &part, 1);
                // Puts the non-blocking flag back; without it the loop's read-until-empty would
                // hang on this channel.
                fcntl(fd, F_SETFL, flags);
            }
        }
        if (alerts)
            for (const std::string &line :
                 alerts->reconfigure(*alert_config_of(options.alerts, global.dir, &file, true)))
                fmt::print(stderr, "SIGHUP: alerting: {}\n", line);
        fmt::print(stderr, "SIGHUP: {} monitors placed over {} shards\n", file.monitors.size(),
                   workers.size());
    } catch (const std::exception &e) {
        fmt::print(stderr, "SIGHUP: {}; nothing changed\n", e.what());
    }
}

// Each round polls, takes requests, reads the channels, then checks deadlines and restarts and
// stamps the health. It returns only when stopping and no worker process is left.
void Supervisor::State::supervise(const std::function<void(const WorkerResult &)> &observer) {
    const Clock::time_point first = Clock::now();
    for (const auto &w : workers) start(*w, first);
    std::vector<pollfd> fds;
    std::vector<Worker *> polled;
    Clock::time_point looked = first;
    for (;;) {
        // Slot 0 is the wake pipe, and polled[i] belongs to fds[i + 1]. Both lists are rebuilt
        // each round, as channels change with every restart.
        fds.assign(1, pollfd{wake_read.get(), POLLIN, 0});
        polled.clear();
        bool running = false;
        for (const auto &w : workers) {
            if (w->pid < 0) continue;
            running = true;
            fds.push_back({w->channel.get(), POLLIN, 0});
            polled.push_back(w.get());
        }
        if (stopping && !running) return;
        // The 100 ms limit lets deadlines, due restarts and the health stamp advance even when no
        // worker says anything.
        if (ue::robust_poll(fds.data(), fds.size(), 100) < 0)
            throw Failure(std::string("the supervisor cannot wait: ") + std::strerror(errno));
        const Clock::time_point now = Clock::now();
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(wake_read.get(), drain, sizeof drain) > 0) {
            }
        }
        // The flag is cleared before the reload, so a SIGHUP that comes during it brings another
        // one. Once stopping, the request is dropped.
        if (reload_requested.exchange(false) && !stopping) {
            reload();
            continue;  // new shards are started below on the next round
        }
        // Without a file, a shard that an add through the command line made
        // gets its worker here; with one, the placement makes the shards.
        if (!options.has_config && !stopping && now - looked >= std::chrono::seconds(1)) {
            looked = now;
            const std::size_t highest = existing_shards(global.dir).back();
            // The lists are empty because without a file no names are sent; only their count
            // matters, to add the missing workers.
            if (highest >= workers.size()) set_names(std::vector<std::vector<std::string>>(highest + 1));
        }
        if (stop_requested && !stopping) {
            // Done once. The rounds go on, so what the workers still report on their way out is
            // read and taken, and each is reaped.
            stopping = true;
            for (const auto &w : workers)
                if (w->pid > 0) kill(w->pid, SIGTERM);
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Worker &w = *polled[i];
            if (fds[i + 1].revents == 0) continue;
            char chunk[65536];
            bool gone = false;
            for (;;) {
                const ssize_t got = ue::robust_read(w.channel.get(), chunk, sizeof chunk);
                if (got > 0) {
                    w.buffer.feed(chunk, static_cast<std::size_t>(got));
                    w.heard = now;
                    w.spoke = true;
                    continue;
                }
                // An end of file or a real error means the worker is gone; EAGAIN means only that
                // the channel is empty for now. errno counts only when the read failed, hence the
                // order of the tests.
                gone = got == 0 || errno != EAGAIN;
                break;
            }
            while (std::optional<std::string> line = w.buffer.next()) take(w, *line, observer);
            if (gone) ended(w, now);
        }
        for (const auto &w : workers) {
            // A worker that has said nothing yet gets the start deadline, as it may still be
            // loading.
            const milliseconds deadline = w->spoke ? WORKER_DEADLINE : WORKER_START_DEADLINE;
            if (w->pid > 0 && !w->killed && now - w->heard > deadline) {
                fmt::print(stderr, "shard {}: its worker gave no sign of life for {} ms; killing it\n",
                           w->number, deadline.count());
                kill(w->pid, SIGKILL);
                // Keeps the kill from being repeated each round. The exit is then handled like any
                // other, when the channel ends.
                w->killed = true;
            }
            if (w->pid < 0 && !stopping && now >= w->restart_at) {
                try {
                    start(*w, now);
                } catch (const Failure &e) {
                    fmt::print(stderr, "shard {}: {}\n", w->number, e.what());
                    // A failed start counts as a run of 0 ms for the backoff, so it is not tried
                    // again every round.
                    w->restart_at = now + w->backoff.after_exit(milliseconds(0));
                }
            }
        }
        bool healthy = true;
        for (const auto &w : workers) {
            bool alive = false;
            {
                std::lock_guard lock(mutex);
                alive = w->pid > 0 && w->live && !w->killed && now - w->heard <= WORKER_DEADLINE;
            }
            if (alive) w->last_live = now;
            // A short outage is tolerated: the stamp stops being renewed only when some worker has
            // not been alive for longer than WORKER_START_DEADLINE.
            if (now - w->last_live > WORKER_START_DEADLINE) healthy = false;
        }
        if (healthy) healthy_at = now.time_since_epoch().count();
    }
}

// Blocks the caller until the stop signal, with the loop on a thread of its own.
void Supervisor::run(StopSignal &stop, const std::function<void()> &on_signal) {
    State &s = *state_;
    fmt::print(stderr, "Running {} shard workers for '{}'\n", s.workers.size(),
               escape_for_terminal(s.global.dir));
    // An exception leaving the thread would terminate the process, so it is kept here and thrown
    // again after the join and the cleanup.
    std::exception_ptr failed;
    std::thread supervising([&] {
        try {
            s.supervise(observer_);
        } catch (...) {
            failed = std::current_exception();
        }
        // Also wakes the wait below when the loop failed by itself; otherwise run would sit there
        // with no loop running.
        stop.wake();
    });
    stop.wait();
    if (on_signal) on_signal();
    s.stop_requested = true;
    s.wake();
    supervising.join();
    // The process is ending: a SIGHUP from now on is ignored.
    std::signal(SIGHUP, SIG_IGN);
    s.hangup.reset();
    // What the alerts have yet to judge when the workers are done gets a
    // few seconds: each of those results is on disk already.
    s.end_judging(std::chrono::seconds(5));
    // Only after the judging thread is joined, as it uses the alerts.
    s.alerts.reset();
    if (failed) std::rethrow_exception(failed);
}

}  // namespace uptimectl
