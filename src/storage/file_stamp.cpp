// Noting and checking how a file looked after the engine's write (see
// file_stamp.h).
#include "storage/file_stamp.h"

#include <fcntl.h>

#include <cstring>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/robust.h"
#include "storage/paths.h"
#include "storage/storage.h"

namespace ue {

namespace {

// Whether st is the very file the stamp describes, untouched since. Any
// write, truncation, chmod or rename by anyone moves the change time, and
// nobody can set it back.
bool file_unchanged(const DatStamp &stamp, const struct stat &st) noexcept {
    return S_ISREG(st.st_mode) && stamp.device == st.st_dev && stamp.inode == st.st_ino &&
           stamp.size == st.st_size && stamp.mtime_sec == st.st_mtim.tv_sec &&
           stamp.mtime_nsec == st.st_mtim.tv_nsec && stamp.ctime_sec == st.st_ctim.tv_sec &&
           stamp.ctime_nsec == st.st_ctim.tv_nsec;
}

}  // namespace

void remember_file(DatStamp &stamp, const struct stat &st, const unsigned char (&header)[STAMP_HEADER_SIZE],
                   uint64_t recorded) noexcept {
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime_sec = st.st_mtim.tv_sec;
    stamp.mtime_nsec = st.st_mtim.tv_nsec;
    stamp.ctime_sec = st.st_ctim.tv_sec;
    stamp.ctime_nsec = st.st_ctim.tv_nsec;
    stamp.recorded = recorded;
    std::memcpy(stamp.header, header, STAMP_HEADER_SIZE);
    stamp.valid = 1;
}

OwnedFd open_unchanged(const char *path, DatStamp &stamp, uint64_t recorded) noexcept {
    if (stamp.valid == 0 || recorded != stamp.recorded + 1) return OwnedFd();
    stamp.valid = 0;
    OwnedFd fd(robust_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fd;
    struct stat st;
    unsigned char on_disk[STAMP_HEADER_SIZE];
    if (fstat(fd.get(), &st) != 0 || !file_unchanged(stamp, st) ||
        pread_all(fd.get(), on_disk, sizeof on_disk, 0) != static_cast<ssize_t>(sizeof on_disk) ||
        std::memcmp(on_disk, stamp.header, sizeof on_disk) != 0)
        return OwnedFd();
    return fd;
}

void write_whole_stamped(const Monitor &monitor, const char *path, const iovec (&parts)[3],
                         const unsigned char (&header)[STAMP_HEADER_SIZE], DatStamp &stamp) noexcept {
    stamp.valid = 0;
    PathBuffer dir;
    format_monitor_dir_path(dir, monitor.id);
    ensure_dir(dir);
    struct stat written;
    if (write_file_atomic(path, parts, 3, FileSync::none, &written) && written.st_ino != 0)
        remember_file(stamp, written, header, monitor.hb_recorded);
}

}  // namespace ue
