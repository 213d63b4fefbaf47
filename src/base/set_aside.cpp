// Setting aside an unloadable file (see set_aside.h).
#include "base/set_aside.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace ue {

namespace {

constexpr int SET_ASIDE_TRIES = 100;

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

bool set_aside_unloadable(const char *path, char (*aside)[SET_ASIDE_NAME_SIZE]) noexcept {
    const long long now = static_cast<long long>(std::time(nullptr));
    char name[SET_ASIDE_NAME_SIZE];
    for (int n = 0; n < SET_ASIDE_TRIES; n++) {
        const int len = n == 0 ? std::snprintf(name, sizeof name, "%s.unreadable.%lld", path, now)
                               : std::snprintf(name, sizeof name, "%s.unreadable.%lld.%d", path, now, n);
        if (len < 0 || static_cast<std::size_t>(len) >= sizeof name) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (rename_no_replace(path, name)) {
            if (aside != nullptr) std::snprintf(*aside, sizeof *aside, "%s", name);
            return true;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
    }
    return false;
}

}  // namespace ue
