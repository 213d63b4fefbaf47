// Bounded, UTF-8-aware copies into fixed fields (see text.h).
#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace ue {

namespace {

// Length of the well-formed UTF-8 sequence at s (at most avail bytes), or 0.
std::size_t utf8_sequence_length(const unsigned char *s, std::size_t avail) noexcept {
    unsigned char b = s[0];
    if (b < 0x80) return 1;
    std::size_t len;
    uint32_t cp;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    for (std::size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

bool is_valid_utf8(const char *text, std::size_t len) noexcept {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < len) {
        std::size_t n = utf8_sequence_length(s + i, len - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Where to cut a text of len bytes to keep at most max bytes (the rule in
// text.h). Never fails.
std::size_t utf8_cut_length(const char *text, std::size_t len, std::size_t max) noexcept {
    if (len <= max) return len;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    // Only a cut in front of a continuation byte can split a character.
    if ((s[max] & 0xC0) != 0x80) return max;
    std::size_t lead = max;
    while (lead > 0 && max - lead < 3 && (s[lead - 1] & 0xC0) == 0x80) lead--;
    if (lead == 0) return max;
    lead--;  // the byte before the continuation run
    std::size_t n = utf8_sequence_length(s + lead, len - lead);
    if (n == 0 || lead + n <= max) return max;  // not a whole character across the cut
    if (!is_valid_utf8(text, lead)) return max;
    return lead;
}

}  // namespace

std::size_t copy_text(char *dst, std::size_t dst_size, const char *src, std::size_t src_len) noexcept {
    if (dst_size == 0) return 0;
    if (src == nullptr) src_len = 0;
    const void *nul = src_len ? std::memchr(src, '\0', src_len) : nullptr;
    if (nul != nullptr) src_len = static_cast<std::size_t>(static_cast<const char *>(nul) - src);
    std::size_t keep = utf8_cut_length(src, src_len, dst_size - 1);
    if (keep) std::memcpy(dst, src, keep);
    dst[keep] = '\0';
    return keep;
}

std::size_t copy_text(char *dst, std::size_t dst_size, const char *src) noexcept {
    if (dst_size == 0) return 0;
    if (src == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    // Look no further than one byte past the limit plus a character's tail.
    std::size_t len = strnlen(src, dst_size + 3);
    return copy_text(dst, dst_size, src, len);
}

}  // namespace ue
