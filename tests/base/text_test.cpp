/*
 * Checks the text helpers with small tables and single calls: trimming, ASCII case folding and
 * turning an offset into a line and column. The blanks to trim are chosen by the caller, so a line
 * end stays unless it is listed.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zelvo {
namespace {

struct TrimCase {
    std::string_view text, blanks, trimmed;
};

TEST(Text, TrimTakesTheBlanksOffBothEndsOnly) {
    constexpr TrimCase cases[] = {
        {" \ttext/plain \t", " \t", "text/plain"},
        {"a  b", " \t", "a  b"},
        {" \t ", " \t", ""},
        {"", " \t", ""},
        {"text/plain\r\n", " \t", "text/plain\r\n"},
        {" text/plain\r\n", " \t\r\n", "text/plain"},
        {"\r\n", " \t\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
}

TEST(Text, CaseIsIgnoredForAsciiLettersOnly) {
    // The characters @ [ ` { are the direct neighbours of A-Z and a-z, so a range that is off by
    // one shows up here. The two bytes of É must pass unchanged.
    EXPECT_EQ(ascii_lower("Content-Type: ISO-8859-1 \xC3\x89@[`{"), "content-type: iso-8859-1 \xC3\x89@[`{");
    EXPECT_TRUE(equals_ascii_nocase("CONIN$", "conin$"));
    EXPECT_FALSE(equals_ascii_nocase("con", "conin$"));
    EXPECT_FALSE(equals_ascii_nocase("@", "`"));  // one bit apart, not letters
    // É and é differ in the same bit as ASCII letters do, but in a byte above 127, so they stay
    // unequal.
    EXPECT_FALSE(equals_ascii_nocase("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(starts_with_ascii_nocase("Content-Type: text/plain", "content-type:"));
    EXPECT_TRUE(starts_with_ascii_nocase("HTTP/1.1 200", "http/"));
    EXPECT_FALSE(starts_with_ascii_nocase("HTTP", "http/"));
    EXPECT_TRUE(starts_with_ascii_nocase("x", ""));
}

// Both JSON readers report where they stopped through this: the same offset, the same place.
TEST(Text, PositionNamesTheLineAndColumnOfTheCharacterFromOne) {
    struct Case {
        std::string_view text;
        std::size_t offset;
        std::string_view position;
    };
    // An offset at or past the end is pulled back to the last character: {"a": has five, so 5 and
    // 500 both give column 5. Empty text has no character, which leaves column 0.
    const Case cases[] = {
        {"{\"a\":1} x", 0, "at line 1 column 1"},
        {"{\"a\":1} x", 8, "at line 1 column 9"},
        {"{\n  \"a\"}", 1, "at line 1 column 2"},  // the line end belongs to its line
        {"{\n  \"a\"}", 2, "at line 2 column 1"},
        {"{\n  \"a\"}", 4, "at line 2 column 3"},
        {"{\n\n}", 3, "at line 3 column 1"},
        {"{\"a\":", 5, "at line 1 column 5"},  // at the end: the last character
        {"{\"a\":", 500, "at line 1 column 5"},
        {"", 0, "at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_position(c.text, c.offset), c.position) << c.offset;
}

}  // namespace
}  // namespace zelvo
