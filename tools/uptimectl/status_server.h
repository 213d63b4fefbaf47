// The HTTP side of serve: the status page, the JSON API and the metrics, on
// a thread pool of its own. Handlers copy the engine's views under the
// host's view mutex and hold nothing of the engine while they answer, so a
// slow or stalled client never holds up a check.
#ifndef UPTIMECTL_STATUS_SERVER_H
#define UPTIMECTL_STATUS_SERVER_H

#include <atomic>
#include <memory>
#include <thread>

#include "listen_address.h"
#include "metrics_text.h"
#include "view_copies.h"

namespace httplib {
class Server;
}

namespace uptimectl {

// Results of this process's checks, counted by the worker threads.
struct CheckCounters {
    std::atomic<uint64_t> up{0};
    std::atomic<uint64_t> down{0};
};

class StatusServer {
public:
    // Binds the address (throws Failure when it cannot) and starts serving.
    // The counters must outlive the server.
    StatusServer(const ListenAddress &address, const CheckCounters &counters);
    // Stops accepting, lets the requests under way end and joins the
    // threads, so no engine call is under way once it returns.
    ~StatusServer();
    StatusServer(const StatusServer &) = delete;
    StatusServer &operator=(const StatusServer &) = delete;

    // The bound address; its port is the one chosen when 0 was asked for.
    const ListenAddress &address() const noexcept { return address_; }

private:
    void add_routes();

    ListenAddress address_;
    const CheckCounters &counters_;
    ViewCopies views_;
    std::unique_ptr<httplib::Server> server_;
    std::atomic<bool> finished_{false};  // the listening loop has returned
    std::thread thread_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_STATUS_SERVER_H
