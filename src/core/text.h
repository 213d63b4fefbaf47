// Bounded copies of raw byte texts into the engine's fixed text fields.
//
// A copy keeps at most size - 1 bytes and always ends with a NUL. When the
// cut would split a UTF-8 character that the input holds whole, and what
// comes before it is valid UTF-8, the cut moves back to that character's
// first byte, so valid UTF-8 stays valid. Any other text is cut at the byte
// limit exactly. Nothing else is checked or changed.
#ifndef UPTIME_CORE_TEXT_H
#define UPTIME_CORE_TEXT_H

#include <cstddef>

namespace ue {

// Copies the NUL-terminated src into dst of dst_size bytes (dst_size >= 1).
// Returns the number of bytes kept. Never fails.
std::size_t copy_text(char *dst, std::size_t dst_size, const char *src) noexcept;

// As above for a text of src_len bytes that may hold NULs: the copy also
// ends at the first NUL.
std::size_t copy_text(char *dst, std::size_t dst_size, const char *src, std::size_t src_len) noexcept;

// True when the len bytes are well-formed UTF-8.
bool is_valid_utf8(const char *text, std::size_t len) noexcept;

}  // namespace ue

#endif  // UPTIME_CORE_TEXT_H
