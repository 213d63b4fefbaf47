// Writing a file through a temporary file and a rename (see atomic_file.h).
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/fd_io.h"
#include "base/owners.h"
#include "base/robust.h"

namespace ue {

namespace {

constexpr int TEMP_NAME_TRIES = 16;  // a stale name of a dead process with our pid is skipped
constexpr std::size_t TEMP_SUFFIX_SIZE = 48;

std::atomic<unsigned> s_temp_serial{0};

bool same_file(const struct stat &a, const struct stat &b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the advisory lock that marks a temporary file as a live writer's,
// without waiting. A start elsewhere may have taken the new file for a dead
// writer's between its creation and this lock, and removed it: then the name
// no longer leads to it, and false sends the writer to another name. A file
// system without such locks gives none, and then nobody removes the file.
bool lock_new_temp_file(int fd, const char *temp) noexcept {
    if (robust_flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && lstat(temp, &named) == 0 && same_file(opened, named);
}

// Creates a new temporary file beside path, locked, and puts its name into
// temp. -1 when none can be made.
int create_temp_file(const char *path, char (&temp)[PATH_MAX + TEMP_SUFFIX_SIZE], mode_t mode) noexcept {
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; attempt++) {
        unsigned serial = s_temp_serial.fetch_add(1, std::memory_order_relaxed);
        int n = std::snprintf(temp, sizeof temp, "%s.tmp.%ld.%u", path, static_cast<long>(getpid()), serial);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof temp) return -1;
        const int fd = robust_open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno != EEXIST) return -1;
            continue;
        }
        if (lock_new_temp_file(fd, temp)) return fd;
        robust_close(fd);
    }
    return -1;
}

// Copies the parts into out without the zero bytes that end the content
// (a new monitor's files are nearly all zeros), and gives the whole length.
std::size_t without_trailing_zeros(const iovec *parts, int part_count, iovec (&out)[MAX_IO_PARTS],
                                   int &out_count) noexcept {
    std::size_t total = 0;
    for (int i = 0; i < part_count; i++) {
        out[i] = parts[i];
        total += parts[i].iov_len;
    }
    out_count = part_count;
    while (out_count > 0) {
        iovec &last = out[out_count - 1];
        const auto *bytes = static_cast<const unsigned char *>(last.iov_base);
        while (last.iov_len > 0 && bytes[last.iov_len - 1] == 0) last.iov_len--;
        if (last.iov_len > 0) break;
        out_count--;
    }
    return total;
}

// Fills the temporary file and closes it; true when all of it reached the
// file. Zeros that end the content are not written: the file is extended
// over them, which reads back as the same bytes. With identity given, it
// receives the file's status before the close.
bool fill_temp_file(OwnedFd &fd, const iovec *parts, int part_count, FileSync sync,
                    struct stat *identity) noexcept {
    iovec written[MAX_IO_PARTS];
    int written_count = 0;
    const std::size_t total = without_trailing_zeros(parts, part_count, written, written_count);
    if (!write_all(fd.get(), written, written_count)) return false;
    std::size_t kept = 0;
    for (int i = 0; i < written_count; i++) kept += written[i].iov_len;
    if (kept < total && ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return false;
    if (sync == FileSync::full && robust_fsync(fd.get()) != 0) return false;
    if (identity != nullptr && fstat(fd.get(), identity) != 0) return false;
    return robust_close(fd.release()) == 0;
}

}  // namespace

bool write_file_atomic(const char *path, const iovec *parts, int part_count, FileSync sync,
                       struct stat *written, mode_t mode) noexcept {
    if (path == nullptr || part_count < 0 || part_count > MAX_IO_PARTS) return false;
    char temp[PATH_MAX + TEMP_SUFFIX_SIZE];
    OwnedFd fd(create_temp_file(path, temp, mode));
    if (!fd) return false;
    // A second descriptor of the same open file holds the lock from the
    // checked close through the rename. Without one only that short window
    // is unguarded, so the write goes on.
    const OwnedFd lock_holder(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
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

bool write_file_atomic(const char *path, const void *data, std::size_t len, FileSync sync,
                       mode_t mode) noexcept {
    iovec part{const_cast<void *>(data), len};
    return write_file_atomic(path, &part, 1, sync, nullptr, mode);
}

bool is_temp_file_name(const char *name, const char *target, TempNames names) noexcept {
    const std::size_t target_len = std::strlen(target);
    if (std::strncmp(name, target, target_len) != 0 || std::strncmp(name + target_len, ".tmp.", 5) != 0)
        return false;
    // "<pid>.<serial>": two runs of digits around one dot.
    const char *p = name + target_len + 5;
    for (int run = 0; run < 2; run++) {
        const char *digits = p;
        while (*p >= '0' && *p <= '9') p++;
        if (p == digits) return false;
        if (run == 0 && *p == '\0') return names == TempNames::own_and_pid_only;
        if (*p != (run == 0 ? '.' : '\0')) return false;
        p++;
    }
    return true;
}

namespace {

bool is_temp_file_of_any(const char *name, const char *const *targets, int count, TempNames names) noexcept {
    for (int i = 0; i < count; i++)
        if (is_temp_file_name(name, targets[i], names)) return true;
    return false;
}

}  // namespace

void remove_stale_temp_files(int dir_fd, const char *target, TempNames names) noexcept {
    const OwnedFd dir(robust_openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) remove_stale_temp_files(dir.get(), &target, 1, nullptr, nullptr, names);
}

namespace {

constexpr std::size_t LISTING_BUFFER_SIZE = 8192;

// Removes one temporary file of a gone writer: only one it can lock without
// waiting, and only if the name still leads to the file locked.
void remove_if_stale(int dir_fd, const char *name) noexcept {
    OwnedFd fd(robust_openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened, named;
    if (!fd || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
    if (robust_flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a live writer's, or no locks here
    if (fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named))
        unlinkat(dir_fd, name, 0);
}

}  // namespace

void remove_stale_temp_files(int dir_fd, const char *const *targets, int count, OtherEntry each_other,
                             void *context, TempNames names) noexcept {
    alignas(dirent64) char listing[LISTING_BUFFER_SIZE];
    for (;;) {
        const ssize_t got = getdents64(dir_fd, listing, sizeof listing);
        if (got <= 0) return;
        for (ssize_t at = 0; at < got;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(listing + at);
            at += entry->d_reclen;
            if (is_temp_file_of_any(entry->d_name, targets, count, names))
                remove_if_stale(dir_fd, entry->d_name);
            else if (each_other != nullptr)
                each_other(context, dir_fd, entry->d_name, entry->d_type);
        }
    }
}

}  // namespace ue
