// Connecting to the first place where a daemon listens, and one exchange.
#include "control/control_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/socket_path.h"
#include "failure.h"

namespace uptimectl {

std::optional<ControlClient> ControlClient::connect(const std::string &dir) {
    for (const std::string &path : control_socket_paths(dir)) {
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) throw Failure(std::string("cannot make a socket: ") + std::strerror(errno));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int result;
        do {
            result = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
        } while (result != 0 && errno == EINTR);
        if (result != 0) continue;  // no socket there, or nobody listening: a daemon that is gone
        // A daemon of our own user or root; root itself also talks to the
        // daemon of a service user (it chose the directory).
        const std::optional<uid_t> uid = peer_uid(fd.get());
        if (!uid || (*uid != geteuid() && *uid != 0 && geteuid() != 0))
            throw Failure(fmt::format("the control socket '{}' belongs to another user; not using it", path));
        return ControlClient(std::move(fd), path);
    }
    return std::nullopt;
}

Answer ControlClient::ask(const std::string &request_text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    const bool sent = write_message(fd_.get(), request_text, deadline);
    const int send_error = errno;
    // A daemon that turns the request away (busy, or the peer refused) may
    // answer and close before reading it: its answer is there to read all
    // the same.
    std::string text;
    const ReadEnd end = read_message(fd_.get(), text, MAX_ANSWER_BYTES, deadline);
    if (!sent && end != ReadEnd::line)
        throw Failure(fmt::format("cannot send the request to the daemon on '{}': {}", path_,
                                  std::strerror(send_error)));
    if (end != ReadEnd::line)
        throw Failure(
            fmt::format("the daemon on '{}' {}", path_,
                        end == ReadEnd::deadline ? "did not answer in time" : "hung up without an answer"));
    return parse_answer(text);
}

}  // namespace uptimectl
