// Opening storage files for loading and setting aside the unloadable ones
// (see load_file.h).
#include "storage/load_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/robust.h"
#include "core/state.h"

namespace ue {

namespace {

constexpr int SET_ASIDE_TRIES = 100;
constexpr std::size_t SET_ASIDE_SUFFIX_SIZE = 48;

// Renames from to to unless to exists. RENAME_NOREPLACE settles it in one
// step; where the file system lacks it, a check just before the rename does.
bool rename_no_replace(const char *from, const char *to) noexcept {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat st;
    if (lstat(to, &st) == 0 || errno != ENOENT) {
        errno = EEXIST;
        return false;
    }
    return rename(from, to) == 0;
}

}  // namespace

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

void set_aside_unloadable(const char *path) noexcept {
    const long long now = static_cast<long long>(std::time(nullptr));
    char aside[PATH_SIZE + SET_ASIDE_SUFFIX_SIZE];
    for (int n = 0; n < SET_ASIDE_TRIES; n++) {
        const int len = n == 0 ? std::snprintf(aside, sizeof aside, "%s.unreadable.%lld", path, now)
                               : std::snprintf(aside, sizeof aside, "%s.unreadable.%lld.%d", path, now, n);
        if (len < 0 || static_cast<std::size_t>(len) >= sizeof aside) return;
        if (rename_no_replace(path, aside)) return;
        if (errno != EEXIST && errno != ENOTEMPTY) return;
    }
}

}  // namespace ue
