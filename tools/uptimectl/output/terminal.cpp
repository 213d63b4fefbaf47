// Terminal detection and ANSI colouring.
#include "output/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace uptimectl {

// Chooses whether output gets colour from the environment and standard output, and wraps text in
// ANSI sequences. The two parts meet only through the flag a caller hands to paint, which looks at
// neither itself.
bool is_terminal(std::FILE *stream) noexcept {
    return isatty(fileno(stream)) == 1;
}

bool colour_enabled() noexcept {
    const char *no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0') return false;
    const char *term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    return is_terminal(stdout);
}

std::string paint(std::string_view text, Colour colour, bool enabled) {
    const char *code = nullptr;
    switch (colour) {
        case Colour::none:
            break;
        case Colour::green:
            code = "\x1b[32m";
            break;
        case Colour::red:
            code = "\x1b[31m";
            break;
        case Colour::yellow:
            code = "\x1b[33m";
            break;
        case Colour::magenta:
            code = "\x1b[35m";
            break;
        case Colour::dim:
            code = "\x1b[2m";
            break;
    }
    // An uncoloured cell gets no reset sequence either. Green "UP" becomes ESC[32m, UP, ESC[0m,
    // which display_width would count as 11 cells, so padding has to come first.
    if (!enabled || code == nullptr) return std::string(text);
    std::string out(code);
    out += text;
    out += "\x1b[0m";
    return out;
}

}  // namespace uptimectl
