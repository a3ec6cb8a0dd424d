// Outside text in log lines: cut, escaped, never a line of its own.

#include <gtest/gtest.h>

#include <string>

#include "base/log_text.hpp"

namespace zelvo {
namespace {

// `name` ends up in the gtest test name, so it must be unique and hold only letters, digits or
// underscores.
struct Case {
    const char* name;
    std::string text;
    std::string logged;
};

// The fill constructor of std::string repeats a single char, while "é" is two bytes in UTF-8 and
// has to be appended as a piece.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The limit counts characters of the input before escaping: 200 newlines give 128 escapes of five
// characters each, then the ellipsis. Bytes that are not UTF-8 are escaped singly: in "\xc3(" the
// first byte lacks its continuation, so it is shown as \x{c3} and the bracket stays as it is.
std::vector<Case> cases() {
    return {
        {"PlainTextStays", "http://localhost:3010", "http://localhost:3010"},
        {"Empty", "", ""},
        {"LineBreaksCannotForgeALine", "a\r\nINFO forged", "a\\u{d}\\u{a}INFO forged"},
        {"TerminalEscapes", "\x1b[2J\x07", "\\u{1b}[2J\\u{7}"},
        {"NulAndDelete", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
        {"BackslashesAreDoubledSoEscapesStayUnambiguous", "\\u{a}", "\\\\u{a}"},
        {"C1ControlAndUnicodeLineSeparator",
         "a\xc2\x85"
         "b\xe2\x80\xa8"
         "c",
         "a\\u{85}b\\u{2028}c"},
        {"NonAsciiLettersStay", "Å→😀", "Å→😀"},
        {"InvalidUtf8IsShownAsBytes", "a\xff\xc3(", "a\\x{ff}\\x{c3}("},
        {"OverlongFormIsNotUtf8", "\xc0\xaf", "\\x{c0}\\x{af}"},
        {"ExactlyTheLimitIsNotCut", std::string(128, 'x'), std::string(128, 'x')},
        {"LongerIsCutAtTheLimit", std::string(1024 * 1024, 'x'), std::string(128, 'x') + "…"},
        {"CutCountsCharactersNotBytes", repeated("é", 200), repeated("é", 128) + "…"},
        {"EscapedCharactersCountOnce", std::string(200, '\n'), repeated("\\u{a}", 128) + "…"},
    };
}

class LogText : public ::testing::TestWithParam<Case> {};

TEST_P(LogText, IsSafeForALogLine) { EXPECT_EQ(log_text(GetParam().text), GetParam().logged); }

INSTANTIATE_TEST_SUITE_P(Table, LogText, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo
