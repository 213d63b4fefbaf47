// The table of descriptors kept between checks (see kept_files.h).
#include "storage/kept_files.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <utility>

namespace ue {

namespace {

// Two files per monitor, and room for records that share an id.
constexpr int KEPT_CAPACITY = 2 * MAX_MONITORS + 16;
constexpr int FIRST_KEPT_FD = 3;

struct Kept {
    uint64_t device = 0, inode = 0;
    OwnedFd fd;
};

Kept s_kept[KEPT_CAPACITY];

bool names(const DatStamp &stamp, const Kept &kept) noexcept {
    return kept.fd && stamp.device == kept.device && stamp.inode == kept.inode;
}

// Closes the entry's descriptor, unless the number now leads elsewhere: a
// host that closed it by mistake may have been given it again for a file or
// socket of its own, which is not the engine's to close.
void close_kept(Kept &kept) noexcept {
    struct stat st;
    if (fstat(kept.fd.get(), &st) != 0 || st.st_dev != kept.device || st.st_ino != kept.inode) {
        (void)kept.fd.release();
        return;
    }
    kept.fd.reset();
}

// The entry the stamp's hint leads to when it still holds that file.
Kept *entry_of(const DatStamp &stamp) noexcept {
    if (stamp.kept <= 0 || stamp.kept > KEPT_CAPACITY) return nullptr;
    Kept &kept = s_kept[stamp.kept - 1];
    return names(stamp, kept) ? &kept : nullptr;
}

// Whether one more descriptor, numbered fd, leaves the process most of its
// limit: descriptors are numbered from the lowest free one up, so fd counts
// about as many open before it.
bool room_for(int fd) noexcept {
    if (fd < FIRST_KEPT_FD) return false;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || static_cast<rlim_t>(fd) < limit.rlim_cur / 2;
}

}  // namespace

int kept_descriptor(const DatStamp &stamp) noexcept {
    const Kept *kept = entry_of(stamp);
    return kept != nullptr ? kept->fd.get() : -1;
}

bool keep_descriptor(DatStamp &stamp, OwnedFd &fd) noexcept {
    if (!room_for(fd.get())) return false;
    for (int i = 0; i < KEPT_CAPACITY; i++) {
        Kept &kept = s_kept[i];
        if (kept.fd) continue;
        kept.device = stamp.device;
        kept.inode = stamp.inode;
        kept.fd = std::move(fd);
        stamp.kept = i + 1;
        return true;
    }
    return false;
}

void let_go_kept(DatStamp &stamp) noexcept {
    if (Kept *kept = entry_of(stamp)) close_kept(*kept);
    stamp.kept = 0;
}

void let_go_unused_kept() noexcept {
    for (Kept &kept : s_kept) {
        if (!kept.fd) continue;
        bool used = false;
        for (int i = 0; i < s_monitor_count && !used; i++) {
            const Monitor &m = s_monitors[i];
            used = (m.dat_stamp.valid != 0 && names(m.dat_stamp, kept)) ||
                   (m.reason_stamp.valid != 0 && names(m.reason_stamp, kept));
        }
        if (!used) close_kept(kept);
    }
}

void let_go_all_kept() noexcept {
    for (Kept &kept : s_kept)
        if (kept.fd) close_kept(kept);
}

}  // namespace ue
