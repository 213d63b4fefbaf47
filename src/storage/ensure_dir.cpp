// Creating the directories along a path, each one that is missing. The
// directory asked for is private to its owner and group (0750), whatever
// the umask, since it holds the table, the webhook and the heartbeats; the
// parents made on the way are ordinary ones (0755 as reduced by the umask).
#include <sys/stat.h>

#include <cstring>

#include "storage/storage.h"

namespace ue {

namespace {
constexpr std::size_t DIR_PATH_SIZE = 1024;  // a longer path is cut, and only the cut part is made
constexpr mode_t PARENT_MODE = 0755;
// A mode the umask can only narrow, never widen.
constexpr mode_t PRIVATE_DIR_MODE = 0750;
}  // namespace

void ensure_dir(const char *path) noexcept {
    if (path == nullptr) return;
    char work[DIR_PATH_SIZE];
    std::size_t len = strnlen(path, DIR_PATH_SIZE - 1);
    std::memcpy(work, path, len);
    work[len] = '\0';
    // Both separators count; the first byte never does, so "/x" never asks for "".
    // Every result is ignored: an existing directory or a missing permission
    // simply leaves the later open to fail where it is handled.
    for (std::size_t i = 1; i < len; i++) {
        char c = work[i];
        if (c != '/' && c != '\\') continue;
        work[i] = '\0';
        mkdir(work, PARENT_MODE);
        work[i] = c;
    }
    mkdir(work, PRIVATE_DIR_MODE);
}

}  // namespace ue
