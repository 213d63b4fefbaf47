// Loopback servers for tests that need real network peers: an HTTP server
// with routes of the test's choosing, a webhook receiver that records what
// it is sent, a bare TCP listener and a port that refuses connections. All
// bind 127.0.0.1 on an ephemeral port.
#ifndef UPTIME_TESTS_SUPPORT_HTTP_SERVERS_H
#define UPTIME_TESTS_SUPPORT_HTTP_SERVERS_H

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ue_test {

using namespace std::chrono_literals;

// Holds server handlers back until the test lets them go, so a test can act
// while a request is certainly in flight. The limit keeps a broken test from
// hanging forever.
class Gate {
public:
    // Called by a handler: counts its arrival, then waits for open() or the
    // limit. True when opened.
    bool pass(std::chrono::milliseconds limit = 10s);
    // Waits until `count` handlers have arrived; false when the limit ran out.
    bool wait_arrivals(int count, std::chrono::milliseconds limit = 10s);
    void open();
    int arrivals();
    // True when some pass() gave up waiting: the test did not open the gate
    // in time (for example because it was blocked itself).
    bool timed_out();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrivals_ = 0;
    bool opened_ = false;
    bool timed_out_ = false;
};

// An HTTP server running on its own thread; `routes` registers the handlers
// before the server starts. Stopped and joined when destroyed (open any
// Gate its handlers wait at first).
class HttpServer {
public:
    explicit HttpServer(const std::function<void(httplib::Server &)> &routes);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;
    int port() const { return port_; }
    // "127.0.0.1:<port><path>" and the same with "http://" in front.
    std::string host_port(const std::string &path = "/") const;
    std::string url(const std::string &path = "/") const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

// One request as a receiver saw it.
struct ReceivedRequest {
    std::string method;
    std::string path;
    std::string content_type;
    std::string user_agent;
    std::string body;
};

// How a webhook receiver answers.
struct ReceiverReply {
    int status = 200;
    std::string body;
    std::string location;   // sets a Location header when not empty
    Gate *stall = nullptr;  // handlers wait here before they answer
};

// Records every request to any path (GET, POST, PUT) and answers as told.
class WebhookReceiver {
public:
    explicit WebhookReceiver(ReceiverReply reply = {});
    std::string url(const std::string &path = "/hook") const { return server_.url(path); }
    std::vector<ReceivedRequest> requests();

private:
    void handle(const httplib::Request &request, httplib::Response &response);
    ReceiverReply reply_;
    std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    HttpServer server_;  // last: stops before what its handlers use goes
};

// A listening TCP socket that never accepts: connects complete in its
// backlog, where the test can see them.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener &) = delete;
    TcpListener &operator=(const TcpListener &) = delete;
    int port() const { return port_; }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    // True when a connection waits in the backlog.
    bool has_pending_connection() const;

private:
    int fd_ = -1;
    int port_ = -1;
};

// A port held bound but not listening, so connects to it are refused and
// no other process can take it meanwhile.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort &) = delete;
    ClosedPort &operator=(const ClosedPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

}  // namespace ue_test

#endif  // UPTIME_TESTS_SUPPORT_HTTP_SERVERS_H
