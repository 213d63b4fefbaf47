// A command's end of the control socket: finding the daemon of a storage
// directory and asking it one request.
#ifndef UPTIMECTL_CONTROL_CONTROL_CLIENT_H
#define UPTIMECTL_CONTROL_CONTROL_CLIENT_H

#include <optional>
#include <string>

#include "control/protocol.h"
#include "control/socket_io.h"

namespace uptimectl {

class ControlClient {
public:
    // A connection to the daemon of `dir`, or nothing when none listens
    // there (no socket, or a stale one, or no directory). Throws Failure when
    // others may write to `dir` (refuse_open_directory), when the daemon runs
    // as another user than ours or root (or, when we are root, than the
    // owner of `dir`), or when its socket is in a directory that others than
    // the daemon's user may change, so a command never talks to a stranger.
    static std::optional<ControlClient> connect(const std::string &dir);

    // Sends the request, naming the directory asked for, and waits for the
    // answer (as long as the daemon's work takes, up to ten minutes). Throws
    // Failure when the daemon hangs up, answers something that is not an
    // answer, or answers ok without naming the directory asked for.
    Answer ask(const std::string &request_text);

    const std::string &path() const noexcept { return path_; }

private:
    ControlClient(ue::OwnedFd fd, std::string path, DirectoryIdentity asked)
        : fd_(std::move(fd)), path_(std::move(path)), asked_(std::move(asked)) {}
    ue::OwnedFd fd_;
    std::string path_;
    DirectoryIdentity asked_;
};

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_CONTROL_CLIENT_H
