// The HTTP side of serve: the status page, the JSON API and the metrics, on
// a thread pool of its own. The engine keeps each view's text in one buffer
// that the next call of that view overwrites, so handlers make every view
// call and its copy under one mutex of the server's own, and hold nothing of
// the engine while they answer: a slow or stalled client never holds up a
// check.
#ifndef UPTIMECTL_SERVE_STATUS_SERVER_H
#define UPTIMECTL_SERVE_STATUS_SERVER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "serve/listen_address.h"
#include "serve/metrics_text.h"

namespace httplib {
class Server;
}

namespace uptimectl {

class StatusServer {
public:
    // Binds the address (throws Failure when it cannot) and starts serving.
    // The counters must outlive the server; labels go on every metric.
    StatusServer(const ListenAddress &address, const CheckCounters &counters, ExtraLabels labels = {});
    // Stops accepting, lets the requests under way end and joins the
    // threads, so no engine call is under way once it returns.
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    // The bound address; its port is the one chosen when 0 was asked for.
    const ListenAddress &address() const noexcept { return address_; }

private:
    void add_routes();
    // The monitors view, unchanged.
    std::string monitors_json();
    // The heartbeats view of one monitor, unchanged; nothing when no monitor
    // has that id (the engine answers "[]" for an unknown id as for a
    // monitor without heartbeats, so the monitors view tells them apart).
    std::optional<std::string> heartbeats_json(const std::string &id, int32_t limit);

    ListenAddress address_;
    const CheckCounters &counters_;
    const ExtraLabels labels_;
    std::mutex views_mutex_;  // held for each view call and its copy
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> finished_{false};  // the listening loop has returned
    std::thread thread_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_SERVE_STATUS_SERVER_H
