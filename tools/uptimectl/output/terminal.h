// What the output streams are attached to, and colouring text for a terminal.
#ifndef UPTIMECTL_OUTPUT_TERMINAL_H
#define UPTIMECTL_OUTPUT_TERMINAL_H

#include <cstdio>
#include <string>
#include <string_view>

namespace uptimectl {

enum class Colour { none, green, red, yellow, magenta, dim };

// True when the stream is a terminal.
bool is_terminal(std::FILE *stream) noexcept;
// True when standard output is a terminal, NO_COLOR is unset or empty, and
// TERM is not "dumb".
bool colour_enabled() noexcept;

// The text wrapped in the colour's escape sequences, or the text alone when
// `enabled` is false or the colour is none.
std::string paint(std::string_view text, Colour colour, bool enabled);

}  // namespace uptimectl

#endif  // UPTIMECTL_OUTPUT_TERMINAL_H
