// Keeping aside a file that is there but cannot be loaded, so that the
// writes that follow never replace data its reader failed to understand.
#ifndef UPTIME_BASE_SET_ASIDE_H
#define UPTIME_BASE_SET_ASIDE_H

#include <climits>
#include <cstddef>

namespace ue {

// Room for any name set_aside_unloadable gives.
inline constexpr std::size_t SET_ASIDE_NAME_SIZE = PATH_MAX + 48;

// Renames path to "<path>.unreadable.<unix time>", or to that name with
// ".<n>" appended when it is taken, leaving its bytes as they are; never
// over an existing file, even where the file system lacks RENAME_NOREPLACE.
// True when it moved, with its new name in aside when that is given. When
// no name can be had or the rename fails, the file stays where it is, and
// errno says why. Never throws.
bool set_aside_unloadable(const char *path, char (*aside)[SET_ASIDE_NAME_SIZE] = nullptr) noexcept;

}  // namespace ue

#endif  // UPTIME_BASE_SET_ASIDE_H
