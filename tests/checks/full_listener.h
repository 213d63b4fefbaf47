// A loopback listener that takes no connection: its accept queue is full.
#ifndef UPTIME_TESTS_CHECKS_FULL_LISTENER_H
#define UPTIME_TESTS_CHECKS_FULL_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace ue_test {

// A listener whose accept queue is full: a further connect stays pending
// until the queue has room and the client sends its handshake again
// (within about a second).
class FullListener {
public:
    FullListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        EXPECT_EQ(listen(fd_, 0), 0);
        port_ = ntohs(addr.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    }
    ~FullListener() {
        close(filler_);
        close(fd_);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    void make_room() { close(accept(fd_, nullptr, nullptr)); }

private:
    int fd_ = -1;
    int filler_ = -1;
    int port_ = -1;
};

}  // namespace ue_test

#endif  // UPTIME_TESTS_CHECKS_FULL_LISTENER_H
