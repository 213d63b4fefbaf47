// The descriptors of the monitors' files that the engine keeps open between
// checks, so that a check's in-place update of a file opens and closes
// nothing. Each is held for one file, named by its device and inode, and
// found through the stamp that describes that file. While it is held that
// inode cannot be freed and its number given to another file, so a stamp
// never leads to a descriptor of anything else.
//
// A descriptor is kept only above the three standard ones (which a host may
// close and then reopen onto something else) and while the process uses
// fewer than half of its descriptor limit; otherwise the update closes it
// again, as it would without this table. One whose number no longer leads
// to its file when it is let go (a host closed it and was given the number
// again) is forgotten, never closed. Every call runs with s_mutex held.
#ifndef UPTIME_STORAGE_KEPT_FILES_H
#define UPTIME_STORAGE_KEPT_FILES_H

#include "base/owners.h"
#include "core/state.h"

namespace ue {

// The descriptor kept for the file the stamp names (its device and inode),
// or -1.
int kept_descriptor(const DatStamp &stamp) noexcept;

// Keeps fd, open on the file the stamp names, and notes where in the stamp.
// False, with fd still the caller's, when it cannot be kept.
bool keep_descriptor(DatStamp &stamp, OwnedFd &fd) noexcept;

// Closes the descriptor kept for the file the stamp names, if any: that
// file is about to be replaced.
void let_go_kept(DatStamp &stamp) noexcept;

// Closes every kept descriptor that no live record's valid stamp names (the
// files of monitors just removed from the table).
void let_go_unused_kept() noexcept;

// Closes them all (the engine stops).
void let_go_all_kept() noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_KEPT_FILES_H
