#include "support/dns_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace ue_test {

namespace {

constexpr char DNSMASQ[] = "/usr/sbin/dnsmasq";

// A socket of `type` bound to `address`:`port` (0: any free port); -1 when
// the bind fails. The port bound is written back.
int bind_loopback(int family, int type, int &port) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto &in = reinterpret_cast<sockaddr_in &>(storage);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        in.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof in;
    } else {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof in6;
    }
    auto *address = reinterpret_cast<sockaddr *>(&storage);
    // As dnsmasq binds its TCP listener: a connection of another program
    // lingering on the port does not keep it from listening there.
    const int on = 1;
    if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, address, length) != 0 || getsockname(fd, address, &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(storage).sin_port
                                   : reinterpret_cast<sockaddr_in6 &>(storage).sin6_port);
    return fd;
}

// True when every socket dnsmasq takes on `port` (UDP and TCP on each
// address it listens on) could be bound now.
bool port_free(int port, bool ipv6) {
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !ipv6) continue;
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            int wanted = port;
            const int fd = bind_loopback(family, type, wanted);
            if (fd < 0) return false;
            close(fd);
        }
    }
    return true;
}

// True when the kernel's table of sockets (udp, tcp, udp6 or tcp6, of the
// network this thread is in) lists one bound to loopback on `port`: read,
// not bound, so that looking never takes the port from under dnsmasq.
bool listed(const char *table, bool ipv6, int port) {
    char local[64];
    std::snprintf(local, sizeof local, "%s:%04X", ipv6 ? "00000000000000000000000001000000" : "0100007F",
                  port);
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, address;
        if (fields >> slot >> address && address == local) return true;
    }
    return false;
}

bool all_listed(int port, bool ipv6) {
    return listed("/proc/thread-self/net/udp", false, port) &&
           listed("/proc/thread-self/net/tcp", false, port) &&
           (!ipv6 || (listed("/proc/thread-self/net/udp6", true, port) &&
                      listed("/proc/thread-self/net/tcp6", true, port)));
}

}  // namespace

Dnsmasq::Dnsmasq(const std::vector<std::string> &records, const DnsmasqPlace &place) {
    const std::string &zone = place.zone;
    const bool ipv6 = place.ipv6;
    const char *base = std::getenv("TMPDIR");
    std::string path =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/uptime-dnsmasq-XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) return;
    close(fd);
    output_path_ = path;
    const passwd *user = getpwuid(getuid());
    std::vector<std::string> arguments = {"--keep-in-foreground",
                                          "--conf-file=/dev/null",
                                          "--no-resolv",
                                          "--no-hosts",
                                          "--no-poll",
                                          "--bind-interfaces",
                                          "--listen-address=127.0.0.1",
                                          "--pid-file=",
                                          "--log-facility=-",
                                          "--auth-zone=" + zone,
                                          "--auth-server=ns1." + zone + ",127.0.0.1" + (ipv6 ? ",::1" : ""),
                                          "--auth-sec-servers=ns2." + zone};
    if (ipv6) arguments.push_back("--listen-address=::1");
    if (user != nullptr) arguments.push_back(std::string("--user=") + user->pw_name);
    arguments.insert(arguments.end(), records.begin(), records.end());
    // Another process may take a chosen port before dnsmasq binds it.
    for (int attempt = 0; attempt < (place.port == 0 ? 5 : 1) && !running(); attempt++)
        if (start(arguments, place)) return;
}

std::string Dnsmasq::output() const {
    std::ifstream in(output_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Dnsmasq::start(const std::vector<std::string> &arguments, const DnsmasqPlace &place) {
    const bool ipv6 = place.ipv6;
    int port = place.port;
    const int probe = bind_loopback(AF_INET, SOCK_DGRAM, port);
    if (probe < 0) return false;
    close(probe);
    if (!port_free(port, ipv6)) return false;

    std::vector<std::string> command = {DNSMASQ, "--port=" + std::to_string(port)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Forked rather than spawned so that dnsmasq goes with the test when
    // the test dies without its destructors (a crash, an abort): between
    // fork and exec only calls safe there.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(output_path_.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0 ||
            prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        if (in > 2) close(in);
        if (out > 2) close(out);
        execv(DNSMASQ, argv.data());
        _exit(127);
    }
    pid_ = pid;
    port_ = port;

    // Ready once its sockets hold the port on every address; questions sent
    // from then on wait in their queues until it reads them.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        int wstatus = 0;
        if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (all_listed(port_, ipv6)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void Dnsmasq::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Dnsmasq::~Dnsmasq() {
    stop();
    if (!output_path_.empty()) unlink(output_path_.c_str());
}

SilentUdpServer::SilentUdpServer() {
    int port = 0;
    fd_ = bind_loopback(AF_INET, SOCK_DGRAM, port);
    port_ = port;
}

SilentUdpServer::~SilentUdpServer() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace ue_test
