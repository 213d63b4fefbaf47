// UTF-8 decoding, escaping and cell widths. The decoder is strict, so a
// byte it rejects is shown as "\xNN" rather than passed to the terminal.
#include "output/text.h"

#include <fmt/format.h>
#include <langinfo.h>

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace uptimectl {
namespace {

// Walks text one UTF-8 character at a time: decode yields a code point and its byte length, and
// validating, escaping, measuring and cutting all step forward by that length. A rejected byte
// comes back as INVALID with length 1, so the loops still advance and try again at the next byte.
// Measuring and cutting share cells_of, so a piece cut to a number of cells never measures more
// than that. Text is escaped before it is measured, because a newline counts as one cell but its
// escape takes two.
constexpr char32_t INVALID = 0xFFFFFFFF;

struct Decoded {
    char32_t code = INVALID;  // INVALID: the byte at the start is not UTF-8
    std::size_t length = 1;
};

// The character that starts at text[at]; never fails to advance.
Decoded decode(std::string_view text, std::size_t at) noexcept {
    // The caller keeps `at` below text.size(): the lead byte is read before any length check.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // C0 and C1 could only start overlong forms, F5 and above would exceed U+10FFFF, and 80 to BF
    // are continuation bytes, so none of them is taken as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text is refused here, before byte(i) could read past
    // it.
    if (text.size() - at < length) return {};
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC,
        // the euro sign.
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // E0 80 AF decodes to 0x2F, below the three-byte minimum of 0x800, so this overlong slash is
    // refused.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
    return {code, length};
}

bool is_bidi_control(char32_t c) noexcept {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool utf8_locale() noexcept {
    // Asked once and kept, so LC_CTYPE must be set before the first width of a non-ASCII character
    // is taken; a later setlocale changes nothing here.
    static const bool utf8 = [] {
        const char *codeset = nl_langinfo(CODESET);
        return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    }();
    return utf8;
}

struct Range {
    char32_t first, last;
};

// Zero-width: combining marks, zero-width spaces and joiners, variation
// selectors.
constexpr Range ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},   {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
};

// Two cells: East Asian wide and fullwidth characters and emoji.
constexpr Range WIDE[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F2FF},
    {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA},
    {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440},
    {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A},
    {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC},
    {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC},
    {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF},
    {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in(const Range (&ranges)[N], char32_t c) noexcept {
    for (const Range &r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

std::size_t table_width(char32_t c) noexcept {
    if (in(ZERO_WIDTH, c)) return 0;
    return in(WIDE, c) ? 2 : 1;
}

std::size_t cells_of(const Decoded &d) noexcept {
    // ASCII controls stop here, since wcwidth would give -1 for them.
    if (d.code == INVALID || d.code < 0x80) return 1;
    if (utf8_locale()) {
        const int w = wcwidth(static_cast<wchar_t>(d.code));
        // A negative width means the C library does not count the character as printable; the
        // table then decides, so the result is never negative.
        if (w >= 0) return static_cast<std::size_t>(w);
    }
    return table_width(d.code);
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        if (d.code == INVALID) return false;
        i += d.length;
    }
    return true;
}

namespace {

std::string escape(std::string_view text, bool keep_backslashes) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        const char32_t c = d.code;
        // Tested first because INVALID matches none of the control ranges, and the last branch
        // would copy the raw byte out.
        if (c == INVALID) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            // Doubling keeps a typed backslash and n, shown as "\\n", distinct from a real
            // newline, shown as "\n".
            out += keep_backslashes ? "\\" : "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            // In a text with escapes of its own, the form JSON and TOML share.
            out += keep_backslashes ? fmt::format("\\u{:04x}", static_cast<unsigned>(c))
                                    : fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if ((c >= 0x80 && c <= 0x9F) || is_bidi_control(c)) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
    return escape(text, false);
}

std::string escape_for_terminal_keeping_backslashes(std::string_view text) {
    return escape(text, true);
}

std::size_t display_width(std::string_view text) noexcept {
    std::size_t cells = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode(text, i);
        cells += cells_of(d);
        i += d.length;
    }
    return cells;
}

std::string_view take_cells(std::string_view text, std::size_t cells) noexcept {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const Decoded d = decode(text, i);
        const std::size_t w = cells_of(d);
        // A wide character that would straddle the limit is left out, so the result can be a cell
        // short: "a" and a two-cell character cut to 2 give just "a". Combining marks after a full
        // last cell still fit, as they add 0.
        if (used + w > cells) break;
        used += w;
        i += d.length;
    }
    // The result is a view into the caller's text, valid only as long as that text is.
    return text.substr(0, i);
}

}  // namespace uptimectl
