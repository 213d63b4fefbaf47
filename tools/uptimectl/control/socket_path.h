// Where the daemon of a storage directory listens: "uptimectl.sock" in the
// directory, or, when that path is too long for a Unix socket address, a
// name derived from the directory under $XDG_RUNTIME_DIR, /run/uptimectl/
// or a private directory of the daemon's user in /tmp. The daemon and its
// clients compute the same places from the same directory.
#ifndef UPTIMECTL_CONTROL_SOCKET_PATH_H
#define UPTIMECTL_CONTROL_SOCKET_PATH_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace uptimectl {

// The socket file's name inside the storage directory.
constexpr const char *CONTROL_SOCKET_NAME = "uptimectl.sock";
// The runtime directory of the sockets of long directories, shared by the
// daemons that may write to it (root's, or a service's given it).
constexpr const char *SHARED_RUNTIME_DIR = "/run/uptimectl";

// The private runtime directory of `uid`'s daemons when neither
// $XDG_RUNTIME_DIR nor SHARED_RUNTIME_DIR is theirs: "/tmp/uptimectl-UID".
std::string private_runtime_dir(uid_t uid);

// The places, in the order the daemon tries them, where the socket of `dir`
// may be: every one fits a socket address. `dir` is made absolute and its
// links resolved first, so that any spelling of one directory gives the
// same places. For a long directory they are under $XDG_RUNTIME_DIR (when
// set), SHARED_RUNTIME_DIR and private_runtime_dir of each of `owners`.
// Never throws for a missing directory (the path is used as given).
std::vector<std::string> control_socket_paths(const std::string &dir, const std::vector<uid_t> &owners);

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_SOCKET_PATH_H
