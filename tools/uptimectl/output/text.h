// Text from the monitor table on its way to a terminal: UTF-8 checks, the
// escaping that keeps a name or target from steering the terminal or
// forging a line, and widths in terminal cells.
#ifndef UPTIMECTL_OUTPUT_TEXT_H
#define UPTIMECTL_OUTPUT_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace uptimectl {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The text with everything that acts on a terminal shown as an escape:
// "\n", "\r", "\t", "\\" for the backslash, "\xNN" for the other C0
// controls, DEL and bytes that are not UTF-8, "\uNNNN" for the C1 controls
// and the bidirectional embeddings, overrides and isolates. Other
// characters pass unchanged, so the result is printable and one line.
std::string escape_for_terminal(std::string_view text);

// escape_for_terminal for a text in a format with escapes of its own (a
// JSON view, a TOML file): backslashes pass unchanged, so the format's own
// escapes stay as they are, and the other C0 controls and DEL are shown as
// "\uNNNN" too, a form that reads the same in either format.
std::string escape_for_terminal_keeping_backslashes(std::string_view text);

// Terminal cells the text takes: wide East Asian characters and emoji take
// two, combining marks none. Uses the C library's wcwidth when LC_CTYPE is
// a UTF-8 locale, an equivalent table otherwise. Expects escaped text:
// control characters count as one cell.
std::size_t display_width(std::string_view text) noexcept;

// The longest leading part of text, cut between characters, that takes at
// most `cells` cells.
std::string_view take_cells(std::string_view text, std::size_t cells) noexcept;

}  // namespace uptimectl

#endif  // UPTIMECTL_OUTPUT_TEXT_H
