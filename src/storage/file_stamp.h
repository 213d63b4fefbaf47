// What makes an in-place update of a file safe: the engine notes how the
// file looked right after its own last write (a DatStamp), and writes into
// it only while it provably still looks so.
#ifndef UPTIME_STORAGE_FILE_STAMP_H
#define UPTIME_STORAGE_FILE_STAMP_H

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstdint>

#include "base/owners.h"
#include "core/state.h"

namespace ue {

inline constexpr std::size_t STAMP_HEADER_SIZE = sizeof(DatStamp::header);

// Notes how the file looks right after the engine wrote it: st, its header,
// and the results the record had recorded then.
void remember_file(DatStamp &stamp, const struct stat &st, const unsigned char (&header)[STAMP_HEADER_SIZE],
                   uint64_t recorded) noexcept;

// Bytes that an in-place update writes into a file at an offset.
struct PlacedBytes {
    const void *data;
    std::size_t len;
    off_t offset;
};

// The stamp-checked in-place update of one of a monitor's files after
// exactly one more result than the stamp knows of (recorded is the record's
// count now). Only when the file at path is the very one the stamp
// describes, untouched since, and holds its header, the blocks go into it
// in order; the stamp is then noted anew with header, the file's header
// after the blocks. The stamp is dropped first, so a failure half-way never
// lets a later update trust the file. False, with nothing or only some of
// the blocks written, in every other case: the caller rewrites the file
// whole. The file's descriptor is kept open for the next update (see
// kept_files.h); the file at path is still looked up every time, so one
// replaced or removed, or a directory on its path replaced, is noticed.
bool update_stamped_in_place(const char *path, DatStamp &stamp, uint64_t recorded, const PlacedBytes *blocks,
                             int count, const unsigned char (&header)[STAMP_HEADER_SIZE]) noexcept;

// Writes one of the monitor's files whole at path (its directory made first)
// from the three parts, the first of them header, through a temporary file
// and a rename, not synced: a crash may lose the latest results but never
// tears the file. Notes the result in stamp with the record's count, or
// leaves it dropped when the write failed; the descriptor kept for the file
// it replaces is closed. True when the file was written.
bool write_whole_stamped(const Monitor &monitor, const char *path, const iovec (&parts)[3],
                         const unsigned char (&header)[STAMP_HEADER_SIZE], DatStamp &stamp) noexcept;

}  // namespace ue

#endif  // UPTIME_STORAGE_FILE_STAMP_H
