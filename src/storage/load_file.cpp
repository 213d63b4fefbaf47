// Opening storage files for loading and setting aside the unloadable ones
// (see load_file.h).
#include "storage/load_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/robust.h"
#include "storage/paths.h"

namespace ue {

// AT_FDCWD makes a relative path start at the working directory, so both ways of opening share one
// classification.
OwnedFd open_for_loading(const char *path, FoundFile &found) noexcept {
    return open_for_loading_at(AT_FDCWD, path, found);
}

OwnedFd open_for_loading_at(int dir_fd, const char *path, FoundFile &found) noexcept {
    OwnedFd fd(robust_openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // errno is read before any other call can change it. ENOTDIR means a parent on the path is
        // no directory, so no file can stand there; a refusal such as EACCES counts as unusable
        // instead.
        found = errno == ENOENT || errno == ENOTDIR ? FoundFile::missing : FoundFile::unusable;
        return fd;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        found = FoundFile::unusable;
        // The local fd still owns the descriptor and closes it on return, so the caller gets an
        // empty one.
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
    // An empty fd alone doesn't decide: missing files and directories give one too, and must stay
    // untouched.
    if (!fd && found == FoundFile::unusable) set_aside_unloadable(path);
    return fd;
}

OwnedFd open_monitor_file(int dir_fd, const char *id, const char *name) noexcept {
    if (dir_fd < 0) {
        PathBuffer path;
        format_monitor_file_path(path, id, name);
        return open_or_set_aside(path);
    }
    FoundFile found = FoundFile::missing;
    OwnedFd fd = open_for_loading_at(dir_fd, name, found);
    // The open went through dir_fd, but setting aside takes a path, so it is rebuilt from id and
    // name.
    if (!fd && found == FoundFile::unusable) set_aside_monitor_file(id, name);
    return fd;
}

void set_aside_monitor_file(const char *id, const char *name) noexcept {
    PathBuffer path;
    format_monitor_file_path(path, id, name);
    set_aside_unloadable(path);
}

}  // namespace ue
