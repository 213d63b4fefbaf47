// The raw loopback peers (see loopback_peers.h).
#include "loopback_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

namespace ue_test {

namespace {

using Clock = std::chrono::steady_clock;

// 28 bytes with no closing blank line. At one byte per 100 ms they take about 2.8 s, and serve()
// then goes on sending 'a', so the header value never ends.
constexpr char TRICKLE[] = "HTTP/1.1 200 OK\r\nX-Trickle: ";
// Promises a trillion bytes, so a client that waits for the whole body is still reading when its
// time limit comes.
constexpr char ENDLESS_HEAD[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
constexpr char NO_CONTENT[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Counts the entries that do not start with a dot, which leaves out "." and ".."; -1 when the
// directory cannot be opened.
int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// One accepted connection and what the peer has done on it so far.
struct Connection {
    int fd;
    // Bytes sent so far, which is also the offset of the next byte within TRICKLE or ENDLESS_HEAD.
    std::size_t sent = 0;
    Clock::time_point next_byte;
    std::string head;
    bool answered = false;
};

}  // namespace

// Counts this process's descriptors, except that the first one found on each heartbeats.dat or
// reasons.dat path is left out. One descriptor on such a file adds 0 and two on the same file add
// 1, so a history file kept open once does not change the count but a second descriptor on it
// does.
int count_open_fds() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    const int listing = dirfd(d);
    std::set<std::string> kept;
    int n = 0;
    while (dirent *e = readdir(d)) {
        // The descriptor opendir made for this listing exists only during the count.
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == listing) continue;
        char target[4096];
        const ssize_t len = readlinkat(listing, e->d_name, target, sizeof target - 1);
        const std::string file = len > 0 ? std::string(target, static_cast<std::size_t>(len)) : "";
        const bool history = file.ends_with("/heartbeats.dat") || file.ends_with("/reasons.dat");
        if (!history || !kept.insert(file).second) n++;
    }
    closedir(d);
    return n;
}
int count_threads() {
    return count_entries("/proc/self/task");
}

LoopbackPeer::LoopbackPeer(PeerBehaviour behaviour) : behaviour_(behaviour) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    // The smallest backlog leaves few connections for fill_backlog() to make.
    const int backlog = behaviour == PeerBehaviour::full_backlog ? 0 : 64;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listen_fd_, backlog) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    // Binding to port 0 let the kernel choose, so the real port is known only after getsockname.
    port_ = ntohs(addr.sin_port);
    // No thread starts here: an accept would free a place in the queue and let a connect through.
    if (behaviour == PeerBehaviour::full_backlog) {
        fill_backlog();
        return;
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
}

// Wakes and joins the thread before closing anything, since serve() uses both descriptors until it
// returns.
LoopbackPeer::~LoopbackPeer() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : fillers_) close(fd);
    if (wake_fd_ >= 0) close(wake_fd_);
    close(listen_fd_);
}

// Connects until a connect no longer completes: the accept queue is full and
// the kernel drops further SYNs, so from then on every connect hangs.
void LoopbackPeer::fill_backlog() {
    const sockaddr_in addr = loopback(port_);
    for (int i = 0; i < 64; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
        pollfd p{fd, POLLOUT, 0};
        // A connect still pending after 300 ms is taken to mean the queue is full. Those that
        // completed stay open in fillers_ to keep their places.
        if (rc == 0 || (errno == EINPROGRESS && poll(&p, 1, 300) == 1)) {
            fillers_.push_back(fd);
            continue;
        }
        close(fd);
        return;
    }
    throw std::runtime_error("the accept queue never filled");
}

// True once at least count connections were accepted and each accepted one is closed: with count
// 1, two accepted and one closed, it goes on waiting.
bool LoopbackPeer::wait_closed(int count, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (accepted_.load() >= count && closed_.load() >= accepted_.load()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One thread serves all connections in poll rounds until wake_fd_ is written. Slots 0 and 1 of fds
// are the wake and listening descriptors, so conns[i] is always fds[i + 2].
void LoopbackPeer::serve() {
    std::vector<Connection> conns;
    char buf[65536];
    std::memset(buf, 'x', sizeof buf);
    for (;;) {
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto &c : conns) {
            // POLLRDHUP shows that the client closed without a read, which never_reads depends on:
            // its unread data stays queued and in time blocks the sender.
            short events = POLLRDHUP;
            if (behaviour_ != PeerBehaviour::never_reads) events |= POLLIN;
            if (behaviour_ == PeerBehaviour::endless_body) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
        }
        // The 20 ms timeout lets trickled bytes go out on time when no descriptor has an event.
        poll(fds.data(), fds.size(), 20);
        if (fds[0].revents != 0) break;
        std::size_t polled = conns.size();  // a connection accepted below waits for the next round
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                accepted_++;
                if (behaviour_ == PeerBehaviour::accept_and_close) {
                    close(fd);
                    closed_++;
                } else {
                    conns.push_back({fd, 0, Clock::now(), {}, false});
                }
            }
        }
        for (std::size_t i = 0; i < polled; i++) {
            Connection &c = conns[i];
            const short rev = fds[i + 2].revents;
            bool gone = (rev & (POLLHUP | POLLERR)) != 0;
            if (!gone && (rev & POLLRDHUP) && behaviour_ == PeerBehaviour::never_reads) gone = true;
            if (!gone && (rev & POLLIN)) {
                ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0) gone = true;
                if (n > 0 && behaviour_ == PeerBehaviour::answer_204 && !c.answered) {
                    // The request head may arrive in pieces, so the blank line is searched for in
                    // all that was received.
                    c.head.append(buf, static_cast<std::size_t>(n));
                    if (c.head.find("\r\n\r\n") != std::string::npos) {
                        c.answered = true;
                        (void)!send(c.fd, NO_CONTENT, sizeof NO_CONTENT - 1, MSG_NOSIGNAL);
                    }
                }
                // recv overwrote the filler that endless_body sends from this same buffer.
                std::memset(buf, 'x', sizeof buf);
            }
            if (!gone && behaviour_ == PeerBehaviour::trickle_headers && Clock::now() >= c.next_byte) {
                const char byte = c.sent < sizeof TRICKLE - 1 ? TRICKLE[c.sent] : 'a';
                if (send(c.fd, &byte, 1, MSG_NOSIGNAL) != 1) gone = true;
                c.sent++;
                c.next_byte = Clock::now() + std::chrono::milliseconds(100);
            }
            if (!gone && behaviour_ == PeerBehaviour::endless_body && (rev & POLLOUT)) {
                const bool head = c.sent < sizeof ENDLESS_HEAD - 1;
                const char *data = head ? ENDLESS_HEAD + c.sent : buf;
                const std::size_t len = head ? sizeof ENDLESS_HEAD - 1 - c.sent : sizeof buf;
                ssize_t n = send(c.fd, data, len, MSG_NOSIGNAL);
                // A full send buffer is no failure; the next POLLOUT resumes at c.sent.
                if (n < 0 && errno != EAGAIN) gone = true;
                if (n > 0) c.sent += static_cast<std::size_t>(n);
            }
            if (gone) {
                close(c.fd);
                closed_++;
                // Both vectors lose the same position to keep i and i + 2 in step, and c must not
                // be used after this. At i == 0 the decrement wraps and the loop's increment
                // brings it back to 0.
                conns.erase(conns.begin() + static_cast<long>(i));
                fds.erase(fds.begin() + static_cast<long>(i) + 2);
                polled--;
                i--;
            }
        }
    }
    // Connections still open at shutdown are closed without being added to closed_.
    for (const auto &c : conns) close(c.fd);
}

}  // namespace ue_test
