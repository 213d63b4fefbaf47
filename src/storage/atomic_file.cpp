// Writing a file through a temporary file and a rename (see atomic_file.h).
#include "storage/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "core/raii.h"
#include "core/state.h"
#include "storage/fd_io.h"

namespace ue {

namespace {

constexpr int TEMP_NAME_TRIES = 16;  // a stale name of a dead process with our pid is skipped
constexpr std::size_t TEMP_SUFFIX_SIZE = 48;

std::atomic<unsigned> s_temp_serial{0};

// Creates a new temporary file beside path and puts its name into temp.
// -1 when none can be made.
int create_temp_file(const char *path, char (&temp)[PATH_SIZE + TEMP_SUFFIX_SIZE]) noexcept {
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; attempt++) {
        unsigned serial = s_temp_serial.fetch_add(1, std::memory_order_relaxed);
        int n = std::snprintf(temp, sizeof temp, "%s.tmp.%ld.%u", path, static_cast<long>(getpid()), serial);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) return -1;
        int fd;
        do {
            fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool sync_file(int fd) noexcept {
    int rc;
    do {
        rc = fsync(fd);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

// Fills the temporary file and closes it; true when all of it reached the
// file. With identity given, it receives the file's status before the close.
bool fill_temp_file(OwnedFd &fd, const iovec *parts, int part_count, FileSync sync,
                    struct stat *identity) noexcept {
    if (!write_all(fd.get(), parts, part_count)) return false;
    if (sync == FileSync::full && !sync_file(fd.get())) return false;
    if (identity != nullptr && fstat(fd.get(), identity) != 0) return false;
    // EINTR from close leaves the descriptor closed on Linux: never retry it.
    return close(fd.release()) == 0;
}

}  // namespace

bool write_file_atomic(const char *path, const iovec *parts, int part_count, FileSync sync,
                       struct stat *written) noexcept {
    if (path == nullptr || part_count < 0 || part_count > MAX_IO_PARTS) return false;
    char temp[PATH_SIZE + TEMP_SUFFIX_SIZE];
    OwnedFd fd(create_temp_file(path, temp));
    if (!fd) return false;
    struct stat identity {};
    if (!fill_temp_file(fd, parts, part_count, sync, written != nullptr ? &identity : nullptr) ||
        rename(temp, path) != 0) {
        unlink(temp);
        return false;
    }
    // The rename changed the file's change time, so its status is read anew
    // from the path; the inode tells whether that is still the file written.
    if (written != nullptr && (lstat(path, written) != 0 || written->st_ino != identity.st_ino ||
                               written->st_dev != identity.st_dev))
        written->st_ino = 0;
    return true;
}

bool write_file_atomic(const char *path, const void *data, std::size_t len, FileSync sync) noexcept {
    iovec part{const_cast<void *>(data), len};
    return write_file_atomic(path, &part, 1, sync);
}

}  // namespace ue
