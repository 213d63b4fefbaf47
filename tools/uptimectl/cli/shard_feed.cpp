/*
 * A background thread asks the worker of each live shard for its list and keeps the last good
 * answer per shard, and the overview calls work from that copy. Which shard holds a monitor, and
 * whether it is stale, comes from the supervisor at the moment of each call. One monitor's
 * heartbeats are not kept here: they are asked for on the caller's own thread, with the shard's
 * file as the fallback. mutex_ guards the kept answers and the stop flag, and it is not held while
 * a worker is being asked.
 */
#include "cli/shard_feed.h"

#include <yyjson.h>

#include <chrono>
#include <exception>
#include <utility>

#include "base/json_doc.h"
#include "cli/across_shards.h"
#include "cli/daemon.h"
#include "control/protocol.h"
#include "session/heartbeat_reader.h"

namespace uptimectl {
namespace {

// As often as the page's overview is built again.
constexpr std::chrono::seconds FEED_PERIOD{1};

// The heartbeats view of a monitor's file, as the engine lays it out: the
// newest `limit` (all when limit <= 0), oldest first.
std::string heartbeats_from_file(const std::string &path, int32_t limit) {
    const StoredHistory history = read_heartbeat_file(path);
    const std::size_t count = history.ring.size();
    // With 100 beats stored, a limit of 20 shows k = 80 to 99, while 0 or 500 shows all 100.
    const std::size_t shown =
        limit <= 0 || static_cast<std::size_t>(limit) > count ? count : static_cast<std::size_t>(limit);
    ue::YyjsonMutDoc doc = ue::new_json_mut_doc();
    yyjson_mut_val *list = yyjson_mut_arr(doc.get());
    for (std::size_t k = count - shown; k < count; ++k) {
        const StoredHeartbeat &beat = history.ring[k];
        yyjson_mut_val *obj = yyjson_mut_obj(doc.get());
        yyjson_mut_obj_add_int(doc.get(), obj, "time", beat.time);
        yyjson_mut_obj_add_int(doc.get(), obj, "status", beat.status);
        yyjson_mut_obj_add_real(doc.get(), obj, "latency_ms", static_cast<double>(beat.latency_ms));
        yyjson_mut_arr_append(list, obj);
    }
    yyjson_mut_doc_set_root(doc.get(), list);
    std::optional<std::string> text = ue::json_text(doc.get(), YYJSON_WRITE_ALLOW_INVALID_UNICODE);
    if (!text) throw std::bad_alloc();
    return std::move(*text);
}

}  // namespace

ShardFeed::ShardFeed(const Supervisor &supervisor, GlobalOptions global)
    : supervisor_(supervisor), global_(std::move(global)), thread_([this] { follow(); }) {}

ShardFeed::~ShardFeed() {
    {
        // Set under the mutex so that the thread cannot test the flag, miss the wake-up and then
        // sleep out a whole period. The lock is released before the join because follow() needs it
        // to see the flag.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ShardFeed::follow() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // refresh() takes the same mutex, which is not recursive, and may wait long for a worker.
        // A stop that arrives meanwhile is not lost, since wait_for tests the flag before it
        // sleeps. The period runs from the end of a round: one that takes 3 seconds starts the
        // next about 4 seconds after its own start.
        lock.unlock();
        refresh();
        lock.lock();
        wake_.wait_for(lock, FEED_PERIOD, [this] { return stopping_; });
    }
}

void ShardFeed::refresh() {
    const std::vector<std::string> dirs = supervisor_.shard_dirs();
    // One monitor that is not stale makes its shard live; a shard with none is not asked. The
    // index is checked because the directories and the monitors come from two separate calls.
    std::vector<bool> live(dirs.size(), false);
    for (const ShardedMonitor &m : supervisor_.monitors())
        if (m.shard < live.size() && !m.stale) live[m.shard] = true;
    std::vector<std::optional<Shard>> read(dirs.size());
    for (std::size_t n = 0; n < dirs.size(); ++n) {
        if (!live[n]) continue;
        GlobalOptions shard = global_;
        shard.dir = dirs[n];
        try {
            JsonBuilder args;
            args.set_bool("certificates", true);
            const std::optional<Answer> answer = ask_daemon(shard, "list", args);
            if (!answer) continue;
            Shard got;
            got.view = answer->string_of("view");
            got.monitors = parse_monitors(got.view);
            // A missing list yields null, over which yyjson's loop makes no rounds, so the
            // monitors keep what the view gave them.
            yyjson_val *reasons = yyjson_obj_get(answer->result, "reasons");
            std::size_t idx = 0, max = 0;
            yyjson_val *item = nullptr;
            yyjson_arr_foreach(reasons, idx, max, item) {
                for (MonitorInfo &m : got.monitors)
                    if (m.id == json_string(item, "id")) {
                        m.reason = json_string(item, "reason");
                        m.reason_text = json_string(item, "reason_text");
                    }
            }
            yyjson_val *certificates = yyjson_obj_get(answer->result, "certificates");
            yyjson_arr_foreach(certificates, idx, max, item) {
                for (MonitorInfo &m : got.monitors)
                    if (m.id == json_string(item, "id")) {
                        m.tls_cert_expiry = json_int(item, "expiry", 0);
                        m.cert_expiry_warn_sec = json_int(item, "warn", DEFAULT_CERT_EXPIRY_WARN_SEC);
                    }
            }
            // Stored only once the whole answer is parsed, so a failure halfway leaves the slot
            // empty and a shard's view and monitors come from the same answer.
            read[n] = std::move(got);
        } catch (const std::exception &) {
            // A worker that went down as it was asked: its last view stays.
        }
    }
    std::lock_guard lock(mutex_);
    // New slots start as an empty view; a slot without a fresh answer keeps its old one.
    shards_.resize(dirs.size());
    for (std::size_t n = 0; n < dirs.size(); ++n)
        if (read[n]) shards_[n] = std::move(*read[n]);
}

std::vector<MonitorInfo> ShardFeed::monitors() const {
    // Who is where and who is stale is the supervisor's; the figures are
    // the engine's as last read, or what the worker last reported.
    std::vector<ShardedMonitor> known = supervisor_.monitors();
    std::vector<MonitorInfo> out;
    out.reserve(known.size());
    std::lock_guard lock(mutex_);
    for (ShardedMonitor &k : known) {
        MonitorInfo m = std::move(k.info);
        // shards_ is empty until the first round ends. Until then, and for a monitor newer than
        // the last round, the supervisor's figures stand.
        if (k.shard < shards_.size())
            for (const MonitorInfo &seen : shards_[k.shard].monitors)
                if (seen.id == m.id) {
                    m = seen;
                    break;
                }
        // Set after the copy, which would otherwise overwrite it with the flag of the last
        // reading.
        m.stale = k.stale;
        out.push_back(std::move(m));
    }
    return out;
}

std::string ShardFeed::monitors_json() const {
    std::vector<std::string> views;
    {
        std::lock_guard lock(mutex_);
        for (const Shard &s : shards_) views.push_back(s.view);
    }
    return views.empty() ? "[]" : join_json_arrays(views);
}

std::optional<std::pair<std::size_t, bool>> ShardFeed::shard_of(const std::string &id) const {
    for (const ShardedMonitor &m : supervisor_.monitors())
        if (m.info.id == id) return std::pair(m.shard, m.stale);
    return std::nullopt;
}

std::optional<std::string> ShardFeed::heartbeats(const std::string &id, int32_t limit, bool reasons) const {
    const std::optional<std::pair<std::size_t, bool>> where = shard_of(id);
    if (!where) return std::nullopt;
    const std::vector<std::string> dirs = supervisor_.shard_dirs();
    if (where->first >= dirs.size()) return std::nullopt;
    if (!where->second) {
        GlobalOptions shard = global_;
        shard.dir = dirs[where->first];
        JsonBuilder args;
        args.set("id", id).set("limit", int64_t{limit}).set_bool("reasons", reasons);
        try {
            // No answer falls through to the file just as an exception does.
            if (const std::optional<Answer> answer = ask_daemon(shard, "history", args))
                return answer->string_of("heartbeats");
        } catch (const std::exception &) {
            // Gone as it was asked: its file holds what it had written.
        }
    }
    return heartbeats_from_file(heartbeat_file_path(dirs[where->first], id), limit);
}

std::string ShardFeed::history_path(const std::string &id) const {
    const std::optional<std::pair<std::size_t, bool>> where = shard_of(id);
    const std::vector<std::string> dirs = supervisor_.shard_dirs();
    // An unknown id still gets a path, under the main directory, so a returned path does not prove
    // that the monitor exists.
    if (!where || where->first >= dirs.size()) return heartbeat_file_path(global_.dir, id);
    return heartbeat_file_path(dirs[where->first], id);
}

}  // namespace uptimectl
