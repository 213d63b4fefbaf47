// Noting and checking how a file looked after the engine's write (see
// file_stamp.h).
#include "storage/file_stamp.h"

#include <fcntl.h>

#include <cstring>

#include "base/atomic_file.h"
#include "base/fd_io.h"
#include "base/robust.h"
#include "storage/kept_files.h"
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

bool update_stamped_in_place(const char *path, DatStamp &stamp, uint64_t recorded, const PlacedBytes *blocks,
                             int count, const unsigned char (&header)[STAMP_HEADER_SIZE]) noexcept {
    if (stamp.valid == 0 || recorded != stamp.recorded + 1) return false;
    stamp.valid = 0;
    // The name, not a descriptor, says which file is there now.
    struct stat st;
    if (lstat(path, &st) != 0 || !file_unchanged(stamp, st)) return false;
    OwnedFd opened;
    int fd = kept_descriptor(stamp);
    if (fd < 0) {
        opened.reset(robust_open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat named;
        if (!opened || fstat(opened.get(), &named) != 0 || !file_unchanged(stamp, named)) return false;
        fd = opened.get();
    }
    unsigned char on_disk[STAMP_HEADER_SIZE];
    if (pread_all(fd, on_disk, sizeof on_disk, 0) != static_cast<ssize_t>(sizeof on_disk) ||
        std::memcmp(on_disk, stamp.header, sizeof on_disk) != 0)
        return false;
    for (int i = 0; i < count; i++)
        if (!pwrite_all(fd, blocks[i].data, blocks[i].len, blocks[i].offset)) return false;
    struct stat after;
    if (fstat(fd, &after) != 0) return false;
    // A descriptor that cannot be kept is closed with its result checked, as
    // a write's last step.
    if (opened && !keep_descriptor(stamp, opened) && robust_close(opened.release()) != 0) return false;
    remember_file(stamp, after, header, recorded);
    return true;
}

bool write_whole_stamped(const Monitor &monitor, const char *path, const iovec (&parts)[3],
                         const unsigned char (&header)[STAMP_HEADER_SIZE], DatStamp &stamp) noexcept {
    stamp.valid = 0;
    let_go_kept(stamp);
    PathBuffer dir;
    format_monitor_dir_path(dir, monitor.id);
    ensure_dir(dir);
    struct stat written;
    if (!write_file_atomic(path, parts, 3, FileSync::none, &written)) return false;
    if (written.st_ino != 0) remember_file(stamp, written, header, monitor.hb_recorded);
    return true;
}

}  // namespace ue
