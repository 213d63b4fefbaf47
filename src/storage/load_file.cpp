// Opening storage files for loading and setting aside the unloadable ones
// (see load_file.h).
#include "storage/load_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/robust.h"

namespace ue {

OwnedFd open_for_loading(const char *path, FoundFile &found) noexcept {
    OwnedFd fd(robust_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        found = errno == ENOENT || errno == ENOTDIR ? FoundFile::missing : FoundFile::unusable;
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        found = FoundFile::unusable;
        return OwnedFd();
    }
    if (S_ISDIR(st.st_mode)) {
        found = FoundFile::directory;
        return OwnedFd();
    }
    if (!S_ISREG(st.st_mode)) {
        found = FoundFile::unusable;
        return OwnedFd();
    }
    found = FoundFile::regular;
    return fd;
}

OwnedFd open_or_set_aside(const char *path) noexcept {
    FoundFile found = FoundFile::missing;
    OwnedFd fd = open_for_loading(path, found);
    if (!fd && found == FoundFile::unusable) set_aside_unloadable(path);
    return fd;
}

}  // namespace ue
