// shard-worker: the monitoring loop of one shard, started by the daemon of
// a sharded directory (cli/supervisor.cpp), never by hand. It is run's
// daemon on the shard's directory, with its own control socket there, that
// also tells the daemon over the channel on WORKER_CHANNEL_FD that it is
// alive, which monitors it holds, and every result it checks. It applies
// only the monitors of the file that the daemon names to it. It stops on
// SIGTERM as run does, and on its own when the daemon's end of the channel
// closes.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/fd_io.h"
#include "base/robust.h"
#include "cli/commands.h"
#include "cli/log_option.h"
#include "cli/loop_setup.h"
#include "control/worker_channel.h"
#include "loop/monitor_loop.h"
#include "loop/worker_process.h"
#include "session/readback.h"
#include "session/stored_table.h"
#include "session/view_parser.h"

namespace uptimectl {
namespace {

// The worker's end of the channel: whole lines from any thread. The first
// failed write means the daemon is gone, and the worker stops.
class Channel {
public:
    explicit Channel(int fd) : fd_(fd) {}
    void send(const std::string &line) noexcept {
        std::lock_guard lock(mutex_);
        if (lost_) return;
        iovec part{const_cast<char *>(line.data()), line.size()};
        if (!ue::write_all(fd_, &part, 1)) lose();
    }
    void lose() noexcept {
        if (lost_.exchange(true)) return;
        kill(getpid(), SIGTERM);
    }
    int fd() const noexcept { return fd_; }

private:
    const int fd_;
    std::mutex mutex_;
    std::atomic<bool> lost_{false};
};

// The names the daemon gave this shard, and the reading of them.
class ShardNames {
public:
    void set(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        names_ = std::set<std::string>(names.begin(), names.end());
    }
    void narrow(MonitorFile &file) const {
        std::lock_guard lock(mutex_);
        std::erase_if(file.monitors, [&](const FileMonitor &m) { return names_.count(m.name) == 0; });
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> names_;
};

// Reads lines from the channel until one is a message of `kind`, or the
// channel ends (nothing).
std::optional<WorkerMessage> read_message(int fd, LineBuffer &buffer) {
    for (;;) {
        while (std::optional<std::string> line = buffer.next())
            if (std::optional<WorkerMessage> m = parse_worker_message(*line)) return m;
        char chunk[65536];
        const ssize_t got = ue::robust_read(fd, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        buffer.feed(chunk, static_cast<std::size_t>(got));
    }
}

// What a table change shows to the daemon: who is there, and as what.
using TableKey = std::vector<std::tuple<std::string, std::string, int64_t, std::string, int64_t>>;
TableKey key_of(const std::vector<MonitorInfo> &table) {
    TableKey key;
    for (const MonitorInfo &m : table) key.emplace_back(m.id, m.name, m.type, m.target, m.interval_sec);
    return key;
}

}  // namespace

void run_shard_worker(const ShardWorkerOptions &opts, GlobalOptions &global) {
    Channel channel(WORKER_CHANNEL_FD);
    // The checks' own children (ping) must not hold the channel open.
    if (fcntl(channel.fd(), F_SETFD, FD_CLOEXEC) != 0)
        throw Failure("shard-worker: no channel to the daemon");
    ShardNames names;
    LineBuffer buffer;
    LoopOptions loop = opts.loop;
    if (loop.has_config) {
        std::optional<WorkerMessage> first = read_message(channel.fd(), buffer);
        if (!first || first->kind != WorkerMessage::Kind::names)
            throw Failure("shard-worker: the daemon named no monitors for this shard");
        names.set(std::move(first->names));
        loop.narrow = [&names](MonitorFile &file) { names.narrow(file); };
    }
    LoopSetup setup(global, loop, false);

    // Alive from here on, and the table whenever it changed since it was
    // last told. Once the channel is lost the process stops.
    std::mutex tick_mutex;
    std::condition_variable tick_wake;
    bool ticking = true;
    TableKey told;
    std::mutex told_mutex;
    auto tell_table = [&] {
        const std::vector<MonitorInfo> table = read_monitors();
        TableKey key = key_of(table);
        std::lock_guard lock(told_mutex);
        if (key == told) return;
        told = std::move(key);
        channel.send(table_message(table));
    };
    std::thread ticker([&] {
        std::unique_lock lock(tick_mutex);
        for (int tick = 0; ticking; ++tick) {
            channel.send(alive_message());
            if (tick % 4 == 3) {
                lock.unlock();
                try {
                    tell_table();
                } catch (const std::exception &) {
                    // told next time
                }
                lock.lock();
            }
            tick_wake.wait_for(lock, WORKER_TICK, [&] { return !ticking; });
        }
    });
    struct JoinTicker {
        std::thread &thread;
        std::mutex &mutex;
        std::condition_variable &wake;
        bool &ticking;
        ~JoinTicker() {
            {
                std::lock_guard lock(mutex);
                ticking = false;
            }
            wake.notify_all();
            thread.join();
        }
    } join_ticker{ticker, tick_mutex, tick_wake, ticking};

    setup.start_daemon();
    // Later names come with a reload; the end of the channel is the end,
    // unless this worker is ending already.
    std::atomic<bool> ending{false};
    std::thread reader([&] {
        for (;;) {
            std::optional<WorkerMessage> m = read_message(channel.fd(), buffer);
            if (!m) break;
            if (m->kind != WorkerMessage::Kind::names) continue;
            names.set(std::move(m->names));
            if (m->reload) kill(getpid(), SIGHUP);
        }
        if (!ending) channel.lose();
    });
    struct JoinReader {
        std::thread &thread;
        std::atomic<bool> &ending;
        int fd;
        ~JoinReader() {
            ending = true;
            shutdown(fd, SHUT_RD);  // its read returns at once
            thread.join();
        }
    } join_reader{reader, ending, channel.fd()};

    const std::vector<MonitorInfo> monitors = read_monitor_table(setup.session);
    tell_table();
    // The whole file this shard read its part of is gone: its pages go
    // back to the system rather than wait in the heap of each of the
    // daemon's many workers.
    malloc_trim(0);
    monitor_until_stopped(
        setup.stop, monitors, false, opts.loop.threads,
        [&](const CheckOutcome &o) {
            if (!o.ok) return;
            channel.send(result_message({o.id, o.name, o.status, o.latency_ms,
                                         static_cast<int64_t>(std::time(nullptr)), o.reason, o.reason_text}));
        },
        {}, setup.handle(), opts.loop.log);
    setup.end_daemon();
    std::vector<RecordedBeat> recorded;
    for (const MonitorInfo &m : read_monitors()) {
        const std::vector<HeartbeatInfo> newest = read_heartbeats(m.id, 1);
        if (!newest.empty())
            recorded.push_back({m.id, static_cast<int32_t>(newest.back().status), newest.back().time, true});
    }
    confirm_heartbeats_saved(setup.session, recorded);
}

void add_shard_worker_command(CLI::App &app, GlobalOptions &global) {
    auto opts = std::make_shared<ShardWorkerOptions>();
    CLI::App *cmd =
        app.add_subcommand("shard-worker", "The monitoring loop of one shard (started by run and serve)");
    cmd->group("");  // not a command for people
    cmd->add_option("--threads", opts->loop.threads)->check(CLI::Range(int64_t{1}, MAX_THREADS_OPTION));
    CLI::Option *config = cmd->add_option("--config", opts->loop.config);
    add_log_option(cmd, opts->loop.log);
    cmd->callback([opts, config, &global] {
        opts->loop.has_config = config->count() > 0;
        run_shard_worker(*opts, global);
    });
}

}  // namespace uptimectl
