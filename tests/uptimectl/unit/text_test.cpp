// Text on its way to a terminal: the escapes that keep a name from steering
// it, and widths in cells.
#include "output/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace uptimectl {
namespace {

TEST(TerminalText, EscapesWhatActsOnATerminal) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain name", "plain name"},
        {"two\nlines", "two\\nlines"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b]0;PWNED\x07", "\\x1b]0;PWNED\\x07"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"bad\xff", "bad\\xff"},
        {"\xc2\x9b"
         "31m",
         "\\u009b31m"},  // C1 control (CSI)
        {"\xe2\x80\xae"
         "evil",
         "\\u202eevil"},  // right-to-left override
        {"\xe2\x81\xa6"
         "iso",
         "\\u2066iso"},                                            // left-to-right isolate
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // UTF-8 passes
    };
    for (const Case &c : cases) EXPECT_EQ(escape_for_terminal(c.in), c.out) << c.in;
}

TEST(TerminalText, CountsCellsAndCutsBetweenCharacters) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("\xe6\x97\xa5\xe6\x9c\xac"), 4u);              // two wide characters
    EXPECT_EQ(display_width("e\xcc\x81"), 1u);                             // e and a combining acute
    EXPECT_EQ(take_cells("\xe6\x97\xa5\xe6\x9c\xac", 3), "\xe6\x97\xa5");  // never half a wide one
    EXPECT_EQ(take_cells("caf\xc3\xa9", 4), "caf\xc3\xa9");
    EXPECT_EQ(take_cells("caf\xc3\xa9", 3), "caf");
    EXPECT_EQ(take_cells("abc", 0), "");
}

}  // namespace
}  // namespace uptimectl
