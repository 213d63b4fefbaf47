// The child process that serves the check benchmarks' HTTP, TCP and HTTPS
// targets.
#include "loopback_targets.h"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace bench {

namespace {

// A listening socket on 127.0.0.1 at an ephemeral port; returns the fd and sets port.
int listen_loopback(int &port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 4096) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::perror("bench: tcp listener");
        std::_Exit(1);
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The HTTP library listens with a tiny backlog, which under 16 concurrent
// connects drops SYNs and adds one-second retransmits; listen again on its
// socket, found by port, with a room for all of them.
void widen_backlog(int port) {
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ntohs(addr.sin_port) == port)
            listen(fd, 4096);
    }
}

// Blocks of the hostile bodies: runs of 'a' that a pattern like (a+)+b
// would backtrack on, and that no text of the checks appears in.
const std::string &block_of_a() {
    static const std::string block(64 * 1024, 'a');
    return block;
}

void serve_hostile_bodies(httplib::Server &server) {
    server.Get("/gigabyte", [](const httplib::Request &, httplib::Response &res) {
        constexpr std::size_t size = std::size_t{1} << 30;
        res.set_content_provider(size, "text/plain",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                     const std::string &block = block_of_a();
                                     (void)offset;
                                     return sink.write(block.data(), std::min(length, block.size()));
                                 });
    });
    server.Get("/endless", [](const httplib::Request &, httplib::Response &res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink &sink) {
            return sink.write(block_of_a().data(), block_of_a().size());
        });
    });
}

[[noreturn]] void serve(int report_fd, const char *cert_file, const char *key_file) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int ports[3] = {0, 0, 0};
    int listener = listen_loopback(ports[1]);
    std::thread([listener] {
        for (;;) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) close(fd);
        }
    }).detach();

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.Get("/",
               [](const httplib::Request &, httplib::Response &res) { res.set_content("ok", "text/plain"); });
    serve_hostile_bodies(server);
    std::unique_ptr<httplib::SSLServer> tls;
    if (cert_file != nullptr && key_file != nullptr) {
        tls = std::make_unique<httplib::SSLServer>(cert_file, key_file);
        tls->new_task_queue = [] { return new httplib::ThreadPool(64); };
        // Its answer goes out in several TLS records; without this the
        // later ones wait for the client's delayed ACK (40 ms).
        tls->set_tcp_nodelay(true);
        tls->Get("/", [](const httplib::Request &, httplib::Response &res) {
            res.set_content("ok", "text/plain");
        });
        ports[2] = tls->is_valid() ? tls->bind_to_any_port("127.0.0.1") : 0;
        if (ports[2] <= 0) std::_Exit(1);
        widen_backlog(ports[2]);
        server.Get("/handshakes",
                   [ctx = tls->ssl_context()](const httplib::Request &, httplib::Response &res) {
                       res.set_content(std::to_string(SSL_CTX_sess_accept(ctx)), "text/plain");
                   });
        std::thread([server = tls.get()] { server->listen_after_bind(); }).detach();
    }
    ports[0] = server.bind_to_any_port("127.0.0.1");
    if (ports[0] > 0) widen_backlog(ports[0]);
    if (ports[0] <= 0 || write(report_fd, ports, sizeof ports) != sizeof ports) std::_Exit(1);
    close(report_fd);
    server.listen_after_bind();
    std::_Exit(0);
}

}  // namespace

LoopbackTargets start_loopback_targets(const char *cert_file, const char *key_file) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    LoopbackTargets targets;
    targets.pid = fork();
    if (targets.pid < 0) std::abort();
    if (targets.pid == 0) {
        close(pipe_fds[0]);
        serve(pipe_fds[1], cert_file, key_file);
    }
    close(pipe_fds[1]);
    int ports[3] = {0, 0, 0};
    if (read(pipe_fds[0], ports, sizeof ports) != sizeof ports) {
        std::fprintf(stderr, "bench: the loopback targets did not start\n");
        std::abort();
    }
    close(pipe_fds[0]);
    targets.http_port = ports[0];
    targets.tcp_port = ports[1];
    targets.https_port = ports[2];
    return targets;
}

void stop_loopback_targets(LoopbackTargets &targets) {
    if (targets.pid <= 0) return;
    kill(targets.pid, SIGKILL);
    waitpid(targets.pid, nullptr, 0);
    targets.pid = -1;
}

}  // namespace bench
