// The daemon's end of the control socket: a thread that accepts
// connections on the storage directory's socket, and for each one reads a
// request, asks the handler for the answer and writes it back.
//
// The protocol is one JSON object per line each way, one exchange per
// connection (see control/protocol.h). The server itself answers, without
// the handler: a peer that is neither the daemon's user nor root, a request
// larger than MAX_REQUEST_BYTES, one that does not come within
// REQUEST_DEADLINE, and one that is not JSON of the protocol's version. A
// peer that leaves before or during the answer only ends its connection.
#ifndef UPTIMECTL_CONTROL_CONTROL_SERVER_H
#define UPTIMECTL_CONTROL_CONTROL_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/protocol.h"

namespace uptimectl {

class ControlServer {
public:
    // Runs on a connection's thread, several at once; returns the answer. An
    // exception it throws becomes an error answer.
    using Handler = std::function<std::string(const Request &request)>;

    // Listens on the first place of control_socket_paths(dir), replacing a
    // socket there that no one listens on (a killed daemon's); a daemon not
    // root without $XDG_RUNTIME_DIR that may not use SHARED_RUNTIME_DIR takes
    // its private_runtime_dir instead and says so on standard error. Call it
    // while holding the directory's lock. Throws Failure when the place is
    // taken by something else, or the socket cannot be made. A request that
    // names another directory than `dir` is refused.
    ControlServer(const std::string &dir, Handler handler);
    // Stops accepting, waits for the exchanges under way, removes the socket.
    // A peer that does not take its answer is cut off STOP_GRACE after the
    // stop began, so it cannot hold the process up.
    ~ControlServer();
    ControlServer(const ControlServer &) = delete;
    ControlServer &operator=(const ControlServer &) = delete;

    const std::string &path() const noexcept { return path_; }

private:
    void accept_loop();
    void serve(int fd);

    Handler handler_;
    DirectoryIdentity served_;  // named in every answer of a request
    std::string path_;
    int listen_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::mutex mutex_;  // guards connections_, sockets_ and finished_
    std::condition_variable exchange_ended_;
    std::map<uint64_t, std::thread> connections_;
    std::map<uint64_t, int> sockets_;  // each exchange's socket, until its thread closes it
    std::vector<uint64_t> finished_;   // exchanges whose threads are about to end
    uint64_t next_key_ = 0;
    std::thread acceptor_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_CONTROL_SERVER_H
