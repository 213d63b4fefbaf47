// The accepting thread and one thread per exchange. Exchanges are short
// (a request within REQUEST_DEADLINE, then the handler's work), and their
// number is capped, so a flood of connections is answered "busy" rather
// than served by ever more threads.
#include "control/control_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/robust.h"
#include "control/socket_io.h"
#include "control/socket_path.h"
#include "failure.h"

namespace uptimectl {
namespace {

constexpr std::size_t MAX_EXCHANGES = 32;
// How long a peer may take to read its answer.
constexpr std::chrono::seconds ANSWER_DEADLINE{10};
// How long the stop waits for the exchanges under way before it cuts off
// the peers that are not reading their answers.
constexpr std::chrono::seconds STOP_GRACE{1};

sockaddr_un address_of(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);  // fits: control_socket_paths checked
    return address;
}

[[noreturn]] void fail(const std::string &what) {
    throw Failure(fmt::format("{}: {}", what, std::strerror(errno)));
}

// Makes the runtime directory of a fallback socket, and refuses one that
// another user could change (and so put their own socket in our place).
void prepare_parent(const std::string &path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create '" + parent.string() + "'");
    struct stat st {};
    if (lstat(parent.c_str(), &st) != 0) fail("cannot inspect '" + parent.string() + "'");
    // Sticky or not: the clients take no socket from a directory others may write to.
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!S_ISDIR(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) || others_write)
        throw Failure(fmt::format("'{}' must be a directory of this user or root that others cannot write to",
                                  parent.string()));
    if (access(parent.c_str(), W_OK | X_OK) != 0)
        fail("cannot create the control socket in '" + parent.string() + "'");
}

// Makes private_runtime_dir of this user, or takes it when this user made
// it before; never one that is someone else's or a link (another user may
// have made the name first in the shared /tmp).
void prepare_private_parent(const std::string &path) {
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create '" + parent + "'");
    ue::OwnedFd fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid())
        throw Failure(
            fmt::format("'{}' is not a directory of this user (another user may have made it); "
                        "not using it for the control socket; set XDG_RUNTIME_DIR",
                        parent));
    if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0)
        fail("cannot make '" + parent + "' private");
}

// The place of the socket of a long directory: under $XDG_RUNTIME_DIR when
// it is set, else SHARED_RUNTIME_DIR, which a daemon not root may lack the
// right to: it then takes its private directory, and says so.
std::string prepare_fallback(const std::vector<std::string> &places) {
    try {
        prepare_parent(places.front());
        return places.front();
    } catch (const Failure &e) {
        const bool shared = std::filesystem::path(places.front()).parent_path() == SHARED_RUNTIME_DIR;
        if (!shared || geteuid() == 0) throw;
        const std::string &own = places.back();  // private_runtime_dir(geteuid())
        prepare_private_parent(own);
        fmt::print(stderr, "uptimectl: note: {}; the control socket is '{}'\n", e.what(), own);
        return own;
    }
}

// Removes a socket that no process listens on; refuses a live one and
// anything that is not a socket.
void clear_stale(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("cannot inspect '" + path + "'");
    }
    if (!S_ISSOCK(st.st_mode))
        throw Failure(
            fmt::format("'{}' is in the way of the control socket and is not a socket; remove it", path));
    ue::OwnedFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) fail("cannot make a socket");
    const sockaddr_un address = address_of(path);
    if (connect(probe.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        throw Failure(fmt::format("another daemon listens on '{}'", path));
    if (errno != ECONNREFUSED) fail("cannot probe '" + path + "'");
    if (unlink(path.c_str()) != 0 && errno != ENOENT) fail("cannot remove the stale socket '" + path + "'");
}

}  // namespace

ControlServer::ControlServer(const std::string &dir, Handler handler) : handler_(std::move(handler)) {
    const std::optional<DirectoryIdentity> served = directory_identity(dir);
    if (!served) fail("cannot inspect the storage directory '" + dir + "'");
    served_ = *served;
    const std::vector<std::string> places = control_socket_paths(dir, {geteuid()});
    const bool in_storage_dir = std::filesystem::path(places.front()).filename() == CONTROL_SOCKET_NAME;
    path_ = in_storage_dir ? places.front() : prepare_fallback(places);
    clear_stale(path_);

    ue::OwnedFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) fail("cannot make the control socket");
    const sockaddr_un address = address_of(path_);
    if (bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("cannot bind the control socket '" + path_ + "'");
    // The peer check below is what keeps others out; the mode says so too.
    if (chmod(path_.c_str(), 0600) != 0 || listen(listener.get(), 64) != 0) {
        const int saved = errno;
        unlink(path_.c_str());
        errno = saved;
        fail("cannot listen on '" + path_ + "'");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        unlink(path_.c_str());
        fail("cannot make a pipe");
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
    listen_fd_ = listener.release();
    acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer() {
    const char byte = 'x';
    (void)!write(wake_write_, &byte, 1);
    acceptor_.join();
    // Exchanges under way get their answers; nothing new is accepted. A
    // peer still not reading after the grace finds its socket shut down,
    // which ends the write at once.
    {
        std::unique_lock lock(mutex_);
        if (!exchange_ended_.wait_for(lock, STOP_GRACE, [this] { return sockets_.empty(); }))
            for (const auto &[key, fd] : sockets_) shutdown(fd, SHUT_RDWR);
    }
    for (auto &[key, thread] : connections_) thread.join();
    unlink(path_.c_str());
    close(listen_fd_);
    close(wake_read_);
    close(wake_write_);
}

void ControlServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (ue::robust_poll(fds, 2, -1) < 0) return;
        if (fds[1].revents != 0) return;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;  // the peer left already, or descriptors ran out for a moment
        std::lock_guard lock(mutex_);
        // Join the exchanges that ended, so only those under way keep a thread.
        for (const uint64_t key : finished_) {
            connections_[key].join();
            connections_.erase(key);
        }
        finished_.clear();
        if (connections_.size() >= MAX_EXCHANGES) {
            ue::OwnedFd conn(fd);
            write_message(fd, error_answer("the daemon is busy; try again", 1),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
            continue;
        }
        const uint64_t key = next_key_++;
        auto conn = std::make_shared<ue::OwnedFd>(fd);
        sockets_.emplace(key, fd);
        try {
            connections_.emplace(key, std::thread([this, conn, key] {
                                     serve(conn->get());
                                     {
                                         // Closed with the lock held: the stop never shuts down
                                         // a descriptor number taken over by another file.
                                         std::lock_guard done(mutex_);
                                         conn->reset();
                                         sockets_.erase(key);
                                         finished_.push_back(key);
                                     }
                                     exchange_ended_.notify_all();
                                 }));
        } catch (const std::system_error &) {
            sockets_.erase(key);  // no thread to be had: the peer finds its connection closed
        }
    }
}

void ControlServer::serve(int fd) {
    const auto answer_deadline = [] { return std::chrono::steady_clock::now() + ANSWER_DEADLINE; };
    const std::optional<uid_t> uid = peer_uid(fd);
    if (!uid || (*uid != geteuid() && *uid != 0)) {
        write_message(fd,
                      error_answer(fmt::format("refused: user {} is neither the daemon's user nor root",
                                               uid ? std::to_string(*uid) : std::string("(unknown)")),
                                   1),
                      answer_deadline());
        return;
    }
    std::string text;
    const ReadEnd end =
        read_message(fd, text, MAX_REQUEST_BYTES, std::chrono::steady_clock::now() + REQUEST_DEADLINE);
    std::string answer;
    if (end == ReadEnd::too_large) {
        answer = error_answer(fmt::format("the request is larger than {} bytes", MAX_REQUEST_BYTES), 1);
    } else if (end == ReadEnd::deadline) {
        answer = error_answer(fmt::format("no whole request came within {} ms", REQUEST_DEADLINE.count()), 1);
    } else if (end == ReadEnd::failed || (end == ReadEnd::closed && text.empty())) {
        return;  // nobody to answer
    } else {
        std::string error;
        std::optional<Request> request = parse_request(text, error);
        if (!request) {
            answer = error_answer(error, 2);
        } else if (request->directory && *request->directory != served_) {
            answer = error_answer(
                fmt::format("this daemon serves '{}', not the directory asked for", served_.path), 1);
        } else {
            try {
                answer = handler_(*request);
            } catch (const std::exception &e) {
                answer = error_answer(e.what(), 1);
            }
        }
    }
    // A peer that left mid-answer ends only this exchange.
    if (!write_message(fd, with_directory(answer, served_), answer_deadline()) || end != ReadEnd::too_large)
        return;
    // Take in the rest of an oversized request for a moment, so that the
    // peer, still writing, reads the refusal instead of a reset connection.
    shutdown(fd, SHUT_WR);
    std::string rest;
    while (read_message(fd, rest, MAX_REQUEST_BYTES, std::chrono::steady_clock::now() + REQUEST_DEADLINE) ==
           ReadEnd::too_large)
        rest.clear();
}

}  // namespace uptimectl
