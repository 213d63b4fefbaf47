// Where the daemon of a storage directory listens: "uptimectl.sock" in the
// directory, or, when that path is too long for a Unix socket address, a
// name derived from the directory under $XDG_RUNTIME_DIR or /run/uptimectl/.
// The daemon and its clients compute the same places from the same
// directory.
#ifndef UPTIMECTL_CONTROL_SOCKET_PATH_H
#define UPTIMECTL_CONTROL_SOCKET_PATH_H

#include <string>
#include <vector>

namespace uptimectl {

// The socket file's name inside the storage directory.
constexpr const char *CONTROL_SOCKET_NAME = "uptimectl.sock";

// The places, in the order the daemon tries them, where the socket of `dir`
// may be: every one fits a socket address. `dir` is made absolute and its
// links resolved first, so that any spelling of one directory gives the
// same places. Never throws for a missing directory (the path is used as
// given); throws Failure when no place fits.
std::vector<std::string> control_socket_paths(const std::string &dir);

}  // namespace uptimectl

#endif  // UPTIMECTL_CONTROL_SOCKET_PATH_H
