// Many host threads at once: each runs a bounded, seeded mix of adds,
// deletes, recorded results, checks (no-probe type and TCP to a loopback
// listener), both views, saves and webhook changes, keeping a model of the
// monitors it owns. At the end every owned monitor's history is exactly what
// its thread recorded, the table holds what the threads say it should, and
// a restart in the directory loads the same table.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peers.h"
#include "support/fixtures.h"
#include "uptime_engine.h"

namespace ue_test {
namespace {

constexpr int THREADS = 16;
constexpr int OWN_LIMIT = 6;        // monitors a thread keeps at most: 96 in all, below the 128
constexpr std::size_t RING = 4096;  // heartbeats the engine keeps per monitor

// Calls per thread: 150 in the suite; a long run by hand sets the total in
// UPTIME_STRESS_CALLS (scripts/torture.sh asks for a million).
long calls_per_thread() {
    const char *total = std::getenv("UPTIME_STRESS_CALLS");
    const long n = total != nullptr ? std::atol(total) : 0;
    return n > 0 ? (n + THREADS - 1) / THREADS : 150;
}

// One heartbeat a thread expects to find: recorded results exactly, check
// results by status and by the time window of the call.
struct Expected {
    int64_t time_min;
    int64_t time_max;
    int status;
    double latency;  // < 0: any positive latency (a TCP probe's)
};

struct Owned {
    std::string id;
    int32_t type;
    std::vector<Expected> history;
};

struct Parsed {
    int64_t time;
    int status;
    double latency;
};

std::vector<Parsed> parse_heartbeats(const std::string &json) {
    std::vector<Parsed> out;
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), YYJSON_READ_NOFLAG);
    if (doc == nullptr) return out;
    yyjson_val *root = yyjson_doc_get_root(doc);
    std::size_t i, n;
    yyjson_val *hb;
    yyjson_arr_foreach(root, i, n, hb) {
        out.push_back({yyjson_get_sint(yyjson_obj_get(hb, "time")),
                       static_cast<int>(yyjson_get_sint(yyjson_obj_get(hb, "status"))),
                       yyjson_get_num(yyjson_obj_get(hb, "latency_ms"))});
    }
    yyjson_doc_free(doc);
    return out;
}

long json_array_size(const char *json) {
    yyjson_doc *doc = yyjson_read(json, std::strlen(json), YYJSON_READ_NOFLAG);
    if (doc == nullptr) return -1;
    long n = yyjson_is_arr(yyjson_doc_get_root(doc))
                 ? static_cast<long>(yyjson_arr_size(yyjson_doc_get_root(doc)))
                 : -1;
    yyjson_doc_free(doc);
    return n;
}

// Everything the views report, for comparing a table before and after a restart.
std::string all_views(const std::vector<std::string> &ids) {
    std::string all = uptime_monitors_list_json();
    for (const auto &id : ids) all += std::string("\n") + uptime_get_heartbeats_json(id.c_str(), 0);
    return all;
}

class Stress : public EngineTest {};

TEST_F(Stress, SixteenThreadsKeepEveryHistoryAndTheTableReloads) {
    LoopbackPeer tcp_target(PeerBehaviour::accept_and_close);
    LoopbackPeer receiver(PeerBehaviour::answer_204);
    std::vector<std::vector<Owned>> owned(THREADS);
    std::atomic<long> calls{0};
    // A view's text lives in one buffer per view that the next call of that
    // view overwrites, whichever thread makes it: a host copies the text
    // before another thread may call the same view, as this one does.
    std::mutex view_mutex;
    std::mutex failures_mutex;
    std::vector<std::string> failures;  // unexpected results, gathered off the main thread

    auto worker = [&](int t) {
        std::mt19937 rng(1234u + static_cast<unsigned>(t));
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        std::vector<Owned> &mine = owned[static_cast<std::size_t>(t)];
        int64_t next_time = 1700000000 + int64_t{t} * 1000000;
        auto expect = [&](bool ok, const char *what) {
            if (ok) return;
            std::lock_guard<std::mutex> lock(failures_mutex);
            failures.push_back(std::string(what) + " on thread " + std::to_string(t) + ": " +
                               uptime_last_error());
        };
        // The engine keeps the newest heartbeats only; so does the model.
        auto remember = [](Owned &monitor, const Expected &beat) {
            monitor.history.push_back(beat);
            if (monitor.history.size() > RING) monitor.history.erase(monitor.history.begin());
        };
        const long ops = calls_per_thread();
        for (long op = 0; op < ops; op++) {
            const int kind = pick(100);
            Owned *m =
                mine.empty() ? nullptr : &mine[static_cast<std::size_t>(pick(static_cast<int>(mine.size())))];
            if (kind < 12 || m == nullptr) {
                if (mine.size() >= OWN_LIMIT) {
                    op--;  // no call made: draw again
                    continue;
                }
                const int32_t type = pick(2) == 0 ? 99 : TCP_PORT;
                char id[UPTIME_ID_BUFFER_SIZE];
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(op);
                const int rc = uptime_monitor_add(name.c_str(), type, tcp_target.host_port().c_str(), 30, id);
                expect(rc == 0, "add");
                if (rc == 0) mine.push_back({id, type, {}});
            } else if (kind < 20) {
                expect(uptime_monitor_delete(m->id.c_str()) == 0, "delete");
                mine.erase(mine.begin() + (m - mine.data()));
            } else if (kind < 45) {
                static constexpr int statuses[] = {STATUS_DOWN, STATUS_UP, STATUS_PENDING, 7};
                const int status = statuses[pick(4)];
                const double latency = pick(1000) / 8.0;  // exact as a float
                const int64_t time = next_time++;
                expect(uptime_heartbeat_record(m->id.c_str(), status, time, latency) == 0, "record");
                remember(*m, {time, time, status, latency});
            } else if (kind < 60) {
                int32_t status = -1;
                double latency = -1;
                const int64_t before = std::time(nullptr);
                expect(uptime_check_now(m->id.c_str(), &status, &latency) == 0, "check");
                const int64_t after = std::time(nullptr);
                const bool tcp = m->type == TCP_PORT;
                expect(status == (tcp ? STATUS_UP : STATUS_DOWN) && (tcp ? latency > 0 : latency == 0.0),
                       "check result");
                remember(*m, {before, after, tcp ? STATUS_UP : STATUS_DOWN, tcp ? -1.0 : 0.0});
            } else if (kind < 70) {
                long n;
                {
                    std::lock_guard<std::mutex> lock(view_mutex);
                    n = json_array_size(uptime_monitors_list_json());
                }
                expect(n >= 0 && n <= 128, "list view");  // "[]" counts as 0
            } else if (kind < 80) {
                const int limit = pick(4);
                std::string text;
                {
                    std::lock_guard<std::mutex> lock(view_mutex);
                    text = uptime_get_heartbeats_json(m->id.c_str(), limit);
                }
                const auto beats = parse_heartbeats(text);
                const std::size_t want =
                    limit == 0 ? m->history.size()
                               : std::min<std::size_t>(static_cast<std::size_t>(limit), m->history.size());
                expect(beats.size() == want, "heartbeats view");
            } else if (kind < 88) {
                const double p = uptime_get_percent_90d(m->id.c_str());
                expect(p >= 0.0 && p <= 100.0, "uptime");
            } else if (kind < 94) {
                expect(uptime_save_state() == 0, "save");
            } else if (kind < 98) {
                expect(uptime_set_webhook_url(pick(2) == 0 ? "" : receiver.url("/hook").c_str()) == 0,
                       "webhook");
            } else {
                expect(uptime_monitor_delete("00000000-0000-4000-8000-000000000000") == -1, "bogus delete");
            }
            calls++;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) threads.emplace_back(worker, t);
    for (auto &th : threads) th.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

    // The table holds exactly the monitors the threads still own, and each
    // history is what its thread put there, in order.
    std::vector<std::string> ids;
    for (const auto &mine : owned)
        for (const auto &m : mine) {
            ids.push_back(m.id);
            const auto beats = parse_heartbeats(uptime_get_heartbeats_json(m.id.c_str(), 0));
            ASSERT_EQ(beats.size(), m.history.size()) << m.id;
            for (std::size_t k = 0; k < beats.size(); k++) {
                const Expected &e = m.history[k];
                EXPECT_TRUE(beats[k].time >= e.time_min && beats[k].time <= e.time_max) << m.id << " #" << k;
                EXPECT_EQ(beats[k].status, e.status) << m.id << " #" << k;
                if (e.latency >= 0)
                    EXPECT_EQ(beats[k].latency, e.latency) << m.id << " #" << k;
                else
                    EXPECT_GT(beats[k].latency, 0.0) << m.id << " #" << k;
            }
        }
    const long listed = json_array_size(uptime_monitors_list_json());
    EXPECT_EQ(listed, static_cast<long>(ids.size()));
    const std::string list = uptime_monitors_list_json();
    for (const auto &id : ids) EXPECT_NE(list.find(id), std::string::npos) << id;

    // The directory loads back to the same table.
    const std::string before = all_views(ids);
    restart();
    EXPECT_EQ(all_views(ids), before);
    std::cout << "stress: " << calls.load() << " calls on " << THREADS << " threads, " << ids.size()
              << " monitors kept, " << receiver.accepted() << " webhook events received\n";
}

TEST_F(Stress, ConcurrentAddsStopAtTheCapacity) {
    std::atomic<int> added{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; i++) {
                const int rc = uptime_monitor_add("cap", 99, "x", 0, nullptr);
                (rc == 0 ? added : rc == -1 ? refused : other)++;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(added.load(), 128);
    EXPECT_EQ(refused.load(), THREADS * 10 - 128);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(json_array_size(uptime_monitors_list_json()), 128);
    restart();
    EXPECT_EQ(json_array_size(uptime_monitors_list_json()), 128);
}

// Recording, checking and deleting the same monitors at once: every
// recorder races a thread that deletes and adds monitors in the slots it
// records into, and a thread that checks them. Each call either finds its
// monitor and succeeds or reports it gone; the survivors' histories are
// only hold what was recorded or checked. Under ThreadSanitizer an unlocked path among the three
// shows as a report.
TEST_F(Stress, RecordRacesDeleteAndCheckOnTheSameMonitors) {
    constexpr int SLOTS = 8;
    constexpr int RECORDERS = 4;
    constexpr int ROUNDS = 40;
    std::mutex ids_mutex;
    std::vector<std::string> ids(SLOTS);
    for (auto &id : ids) id = add_monitor("race", 99, "x", 30);
    auto id_at = [&](int slot) {
        std::lock_guard<std::mutex> lock(ids_mutex);
        return ids[static_cast<std::size_t>(slot)];
    };
    std::atomic<bool> done{false};
    std::atomic<int> unexpected{0};
    std::atomic<long> recorded{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < RECORDERS; r++)
        threads.emplace_back([&, r] {
            int64_t time = 1700000000 + int64_t{r} * 10000000;
            while (!done.load()) {
                for (int slot = 0; slot < SLOTS; slot++) {
                    const std::string id = id_at(slot);
                    const int rc = uptime_heartbeat_record(id.c_str(), STATUS_UP, time++, 1.5);
                    // The failure message is process-wide, so another
                    // thread's may stand in it: only the code is this call's.
                    if (rc == 0)
                        recorded++;
                    else if (rc != -1)
                        unexpected++;
                }
            }
        });
    threads.emplace_back([&] {
        while (!done.load())
            for (int slot = 0; slot < SLOTS; slot++) {
                int32_t status = -1;
                double latency = -1;
                const std::string id = id_at(slot);
                const int rc = uptime_check_now(id.c_str(), &status, &latency);
                if (rc == 0 ? status != STATUS_DOWN : rc != -1) unexpected++;
            }
    });
    // The deleter replaces one slot after another: the recorders and the
    // checker keep using the old id for a moment after it is gone.
    for (int round = 0; round < ROUNDS; round++) {
        const int slot = round % SLOTS;
        const std::string old_id = id_at(slot);
        if (uptime_monitor_delete(old_id.c_str()) != 0) unexpected++;
        char fresh[UPTIME_ID_BUFFER_SIZE];
        if (uptime_monitor_add("race", 99, "x", 30, fresh) != 0) {
            unexpected++;
            continue;
        }
        std::lock_guard<std::mutex> lock(ids_mutex);
        ids[static_cast<std::size_t>(slot)] = fresh;
    }
    done = true;
    for (auto &th : threads) th.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_GT(recorded.load(), 0);
    EXPECT_EQ(json_array_size(uptime_monitors_list_json()), SLOTS);
    for (const auto &id : ids) {
        const auto beats = parse_heartbeats(uptime_get_heartbeats_json(id.c_str(), 0));
        for (const auto &beat : beats)
            EXPECT_TRUE(beat.status == STATUS_UP || beat.status == STATUS_DOWN) << id;
    }
}

}  // namespace
}  // namespace ue_test
