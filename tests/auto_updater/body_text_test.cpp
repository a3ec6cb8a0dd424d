/*
 * Passes raw body bytes and a Content-Type value to decode_body and compares the UTF-8 text that
 * comes back. A single table covers both the choice of charset and the replacement of bytes that
 * are invalid in it.
 */
#include "auto_updater/body_text.hpp"

#include <gtest/gtest.h>

namespace zelvo::auto_updater {
namespace {

constexpr auto FFFD = "\xEF\xBF\xBD";

TEST(DecodeBody, CharsetFromContentTypeAndReplacementOfInvalidBytes) {
    struct Case {
        std::string body, content_type, text;
    };
    // A sequence cut short, E2 82, gives one replacement character, while C0 AF gives two. Latin-1
    // turns E9 into C3 A9, but windows-1252 is read as UTF-8, so there E9 is replaced.
    const Case cases[] = {
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
        {"caf\xE9!", "application/json", std::string("caf") + FFFD + "!"},
        {"a\xE2\x82", "text/plain; charset=utf-8", std::string("a") + FFFD},
        {"\xED\xA0\x80", "", std::string(FFFD) + FFFD + FFFD},  // a surrogate is three invalid bytes
        {"\xF0\x9F\x98\x80\xC0\xAF", "", std::string("\xF0\x9F\x98\x80") + FFFD + FFFD},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain;charset=\"latin1\"", "caf\xC3\xA9"},
        {"caf\xE9", "application/json; Charset = US-ASCII", std::string("caf") + FFFD},
        {"caf\xC3\xA9", "text/plain; charset=us-ascii", std::string("caf") + FFFD + FFFD},
        {"caf\xC3\xA9", "text/plain; charset=windows-1252", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=windows-1252", std::string("caf") + FFFD},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.text) << c.content_type;
}

}  // namespace
}  // namespace zelvo::auto_updater
