// Connecting to the first place where a daemon listens, and one exchange.
#include "control/control_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/robust.h"
#include "control/socket_path.h"
#include "failure.h"
#include "session/engine_session.h"

namespace uptimectl {
namespace {

// A daemon of our own user or root; root also talks to the daemon of the
// user who owns the directory it asked for (a service user's).
bool trusted_peer(uid_t peer, uid_t directory_owner) {
    const uid_t us = geteuid();
    return peer == 0 || peer == us || (us == 0 && peer == directory_owner);
}

// The socket's directory may be changed by nobody but the socket's owner
// (or root, or ourselves): anyone else could have put their socket there.
void refuse_open_socket_dir(const std::string &path, uid_t owner) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    struct stat st {};
    if (stat(parent.c_str(), &st) != 0)
        throw Failure(fmt::format("cannot inspect '{}': {}", parent, std::strerror(errno)));
    const bool owner_ok = st.st_uid == owner || st.st_uid == 0 || st.st_uid == geteuid();
    if (!S_ISDIR(st.st_mode) || !owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw Failure(fmt::format(
            "the control socket '{}' is in a directory that others than its owner may change; not using it",
            path));
}

}  // namespace

std::optional<ControlClient> ControlClient::connect(const std::string &dir) {
    struct stat dir_st {};
    if (stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return std::nullopt;  // nor a daemon
    refuse_open_directory(dir);
    const DirectoryIdentity asked{static_cast<uint64_t>(dir_st.st_dev), static_cast<uint64_t>(dir_st.st_ino),
                                  dir};
    std::vector<uid_t> owners{geteuid()};
    if (geteuid() == 0) owners.push_back(dir_st.st_uid);
    for (const std::string &path : control_socket_paths(dir, owners)) {
        ue::OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) throw Failure(std::string("cannot make a socket: ") + std::strerror(errno));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int result =
            ue::robust_connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (result != 0) continue;  // no socket there, or nobody listening: a daemon that is gone
        const std::optional<uid_t> uid = peer_uid(fd.get());
        if (!uid || !trusted_peer(*uid, dir_st.st_uid))
            throw Failure(fmt::format("the control socket '{}' belongs to another user; not using it", path));
        refuse_open_socket_dir(path, *uid);
        return ControlClient(std::move(fd), path, asked);
    }
    return std::nullopt;
}

Answer ControlClient::ask(const std::string &request_text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    const bool sent = write_message(fd_.get(), with_directory(request_text, asked_), deadline);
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
    Answer answer = parse_answer(text);
    if (!answer.ok) return answer;
    if (!answer.directory)
        throw Failure(fmt::format(
            "the daemon on '{}' does not say which directory it serves; not using its answer", path_));
    if (*answer.directory != asked_)
        throw Failure(fmt::format("the daemon on '{}' serves '{}', not '{}'; not using its answer", path_,
                                  answer.directory->path, asked_.path));
    return answer;
}

}  // namespace uptimectl
