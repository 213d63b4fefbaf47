// Raw TCP peers on 127.0.0.1 for the reliability tests: servers that
// misbehave in one chosen way (trickle their headers, send an endless body,
// never answer, never read, keep a full accept queue) and two plain ones (a
// listener that accepts and closes, an HTTP receiver that answers 204). One
// thread serves every connection, so a peer adds no threads while it runs.
#ifndef UPTIME_TESTS_RELIABILITY_LOOPBACK_PEERS_H
#define UPTIME_TESTS_RELIABILITY_LOOPBACK_PEERS_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ue_test {

enum class PeerBehaviour {
    trickle_headers,  // a status line and a header, one byte per 100 ms, never finished
    endless_body,     // a 200 with a huge Content-Length, then bytes as fast as they go
    never_answers,    // reads everything, writes nothing
    never_reads,      // accepts, then neither reads nor writes
    full_backlog,     // listen(fd, 0) without accept, its queue filled: connects never complete
    accept_and_close,
    answer_204,  // reads a request's head, answers 204 No Content
};

class LoopbackPeer {
public:
    explicit LoopbackPeer(PeerBehaviour behaviour);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int port() const { return port_; }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string &path = "/") const { return "http://" + host_port() + path; }
    int accepted() const { return accepted_.load(); }
    // Waits until the peer has seen `count` connections and closed each of
    // them after the client went away; false when the limit ran out.
    bool wait_closed(int count, std::chrono::milliseconds limit) const;

private:
    void serve();
    void fill_backlog();

    PeerBehaviour behaviour_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // eventfd that ends serve()
    int port_ = -1;
    std::vector<int> fillers_;  // client sockets that keep the accept queue full
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// Open descriptors and threads of this process. The engine keeps one
// descriptor open on each of its monitors' heartbeat and reasons files as
// they are now; those are not counted, but one on a file since replaced or
// removed, or a second one on the same file, is.
int count_open_fds();
int count_threads();

}  // namespace ue_test

#endif  // UPTIME_TESTS_RELIABILITY_LOOPBACK_PEERS_H
