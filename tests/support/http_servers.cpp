/*
 * Runs loopback HTTP and TCP peers inside the test process. HttpServer serves from a thread of its
 * own; WebhookReceiver builds on it, recording a request before it answers and, if told to,
 * holding the reply at a Gate. Handlers run on server threads while the test looks on, so the
 * gate's state and the request list are guarded by mutexes. TcpListener and ClosedPort work below
 * HTTP, with bare sockets.
 */
#include "support/http_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ue_test {

// The arrival is counted before the wait, so wait_arrivals can see a caller that is still held
// here. Once opened_ is set, callers pass without waiting.
bool Gate::pass(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrivals_++;
    changed_.notify_all();
    if (changed_.wait_for(lock, limit, [this] { return opened_; })) return true;
    timed_out_ = true;
    return false;
}

bool Gate::wait_arrivals(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so earlier arrivals count: with two already in, a
    // count of 2 returns at once.
    return changed_.wait_for(lock, limit, [&] { return arrivals_ >= count; });
}

void Gate::open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
}

int Gate::arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
}

bool Gate::timed_out() {
    std::lock_guard lock(mutex_);
    return timed_out_;
}

HttpServer::HttpServer(const std::function<void(httplib::Server &)> &routes) {
    routes(server_);
    // Binding before the thread starts fixes port_ for the test and lets a failure throw while
    // there is no thread to join.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback HTTP port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop has begun would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
}

HttpServer::~HttpServer() {
    // This makes listen_after_bind return; without it the join would never end.
    server_.stop();
    thread_.join();
}

std::string HttpServer::host_port(const std::string &path) const {
    return "127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpServer::url(const std::string &path) const {
    return "http://" + host_port(path);
}

WebhookReceiver::WebhookReceiver(ReceiverReply reply)
    : reply_(std::move(reply)), server_([this](httplib::Server &s) {
          auto handler = [this](const httplib::Request &q, httplib::Response &r) { handle(q, r); };
          s.Get(".*", handler);
          s.Post(".*", handler);
          s.Put(".*", handler);
      }) {}

void WebhookReceiver::handle(const httplib::Request &request, httplib::Response &response) {
    {
        // The lock is released before the stall, so requests() can show a request whose reply is
        // still held.
        std::lock_guard lock(mutex_);
        requests_.push_back({request.method, request.path, request.get_header_value("Content-Type"),
                             request.get_header_value("User-Agent"), request.body});
    }
    // The result is ignored: when the gate times out, the reply is sent anyway.
    if (reply_.stall != nullptr) reply_.stall->pass();
    response.status = reply_.status;
    if (!reply_.location.empty()) response.set_header("Location", reply_.location);
    if (!reply_.body.empty()) response.set_content(reply_.body, "text/plain");
}

std::vector<ReceivedRequest> WebhookReceiver::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

namespace {

// A TCP socket bound to 127.0.0.1 on an ephemeral port; returns its port.
int bind_loopback(int &fd) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // sin_port is still 0, so the kernel picks the port and getsockname reads it back.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("bind failed");
    return ntohs(addr.sin_port);
}

}  // namespace

TcpListener::TcpListener() {
    port_ = bind_loopback(fd_);
    // The kernel completes connections into this backlog although nothing accepts them.
    if (listen(fd_, 16) != 0) throw std::runtime_error("listen failed");
}

TcpListener::~TcpListener() {
    close(fd_);
}

bool TcpListener::has_pending_connection() const {
    pollfd pfd{fd_, POLLIN, 0};
    // A zero timeout only looks: the connection stays queued and the call never blocks.
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

ClosedPort::ClosedPort() {
    // Bound but never listening: connects are refused, and holding the socket keeps the port from
    // being handed to another program.
    port_ = bind_loopback(fd_);
}

ClosedPort::~ClosedPort() {
    close(fd_);
}

}  // namespace ue_test
