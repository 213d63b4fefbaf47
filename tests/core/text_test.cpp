// Bounded copies into fixed fields, with the cut that keeps UTF-8 whole.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace {

// Runs the bounded copy over a table of inputs and field sizes and checks both the returned length
// and the text left in the field. Each row of this type becomes a test of its own, named after its
// label. The rows cover three outcomes: the text fits, the cut steps back to a character boundary,
// or the bytes are not valid UTF-8 and the cut stays at the byte limit. Separate tests take the
// null source, the copy with a given length and the validator.
struct CutCase {
    const char *label;
    std::string input;
    std::size_t field_size;
    std::string expected;
};

class CopyTextCut : public ::testing::TestWithParam<CutCase> {};

// For "two-byte split" the input is 61 62 63 C3 A9 and the field keeps 4 bytes. The fourth would
// be C3 without its A9, so it is dropped as well: the field reads "abc" and the result is 3.
TEST_P(CopyTextCut, KeepsWhatTheRuleSays) {
    const CutCase &c = GetParam();
    // The filler is not zero, so a copy that forgets the closing NUL shows up as extra 7F bytes in
    // the comparison below. The string's own terminator still bounds that read.
    std::string field(c.field_size, '\x7f');
    std::size_t kept = ue::copy_text(field.data(), field.size(), c.input.c_str());
    EXPECT_EQ(kept, c.expected.size());
    EXPECT_EQ(std::string(field.c_str()), c.expected);
}

// "é" is C3 A9, "€" is E2 82 AC, "𝄞" is F0 9D 84 9E. A field of 5 keeps 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyTextCut,
    ::testing::Values(CutCase{"short ascii", "abc", 5, "abc"}, CutCase{"ascii at limit", "abcd", 5, "abcd"},
                      CutCase{"ascii cut", "abcdefgh", 5, "abcd"},
                      CutCase{"two-byte split", "abc\xC3\xA9", 5, "abc"},
                      CutCase{"two-byte fits", "ab\xC3\xA9xyz", 5, "ab\xC3\xA9"},
                      CutCase{"three-byte split after lead", "abc\xE2\x82\xAC", 5, "abc"},
                      CutCase{"three-byte split in middle", "ab\xE2\x82\xAC", 5, "ab"},
                      CutCase{"four-byte split", "a\xF0\x9D\x84\x9E", 5, "a"},
                      CutCase{"four-byte fits", "\xF0\x9D\x84\x9Ez", 5, "\xF0\x9D\x84\x9E"},
                      // Not UTF-8 before the cut: cut at the byte limit.
                      CutCase{"invalid prefix",
                              "\xFF"
                              "b\xC3\xA9\xC3\xA9",
                              5,
                              "\xFF"
                              "b\xC3\xA9"},
                      CutCase{"invalid prefix split",
                              "\xFF"
                              "bc\xC3\xA9",
                              5,
                              "\xFF"
                              "bc\xC3"},
                      // The character across the cut is itself broken: cut at the limit.
                      CutCase{"broken char across cut", "abc\xE2\x82", 5, "abc\xE2"},
                      CutCase{"stray continuations", "\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80"},
                      CutCase{"empty", "", 5, ""}, CutCase{"one-byte field", "abc", 1, ""}),
    [](const auto &param_info) {
        std::string name = param_info.param.label;
        // Test names may hold only letters, digits and underscores, so "two-byte split" becomes
        // "two_byte_split". Two labels that differ only in punctuation would collide.
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(CopyText, NullSourceGivesEmptyText) {
    // The old content must go: a null source still writes the NUL.
    char field[8] = "old";
    EXPECT_EQ(ue::copy_text(field, sizeof field, nullptr), 0u);
    EXPECT_STREQ(field, "");
}

TEST(CopyText, SizedCopyEndsAtFirstNul) {
    char field[16];
    const char raw[] = {'a', 'b', '\0', 'c', 'd'};
    // The array has no closing NUL, so its size of 5 bounds the read; the NUL at index 2 ends the
    // text earlier and gives length 2.
    EXPECT_EQ(ue::copy_text(field, sizeof field, raw, sizeof raw), 2u);
    EXPECT_STREQ(field, "ab");
}

TEST(Utf8, ValidationRejectsMalformedSequences) {
    // The 15 bytes hold characters of one, two, three and four bytes: 1 + 2 + 3 + 1 for the first
    // word and its space, 3 + 1 for the next, and 4 for the last.
    EXPECT_TRUE(ue::is_valid_utf8("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9D\x84\x9E", 15));
    EXPECT_FALSE(ue::is_valid_utf8("\xC0\xAF", 2));          // overlong
    EXPECT_FALSE(ue::is_valid_utf8("\xED\xA0\x80", 3));      // surrogate
    EXPECT_FALSE(ue::is_valid_utf8("\xF4\x90\x80\x80", 4));  // past U+10FFFF
    EXPECT_FALSE(ue::is_valid_utf8("\xE2\x82", 2));          // truncated
}

}  // namespace
