/*
 * Checks version parsing, version ordering and the reading of the update manifest, mostly through
 * tables of inputs and expected results. Refusals are compared by message text, so rewording an
 * error in the parser or the reader breaks these tests. The manifest tests build on the version
 * ones: they compare versions through v() and expect the version parser's own reason inside the
 * reader's message.
 */
#include "auto_updater/version.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace zelvo::auto_updater {
namespace {

// For valid texts only: value() throws on a refused one, which fails the test that called it.
Version v(std::string_view text) { return Version::parse(text).value(); }

TEST(Version, AcceptedTextsAndTheirTextForm) {
    // One leading plus and leading zeros are accepted but dropped from the text form. The number
    // of components is kept, so "1" does not become "1.0". 4294967295 is the largest value of an
    // unsigned 32-bit component.
    const std::pair<const char*, const char*> cases[] = {
        {"0.7.0", "0.7.0"},
        {"1", "1"},
        {"+1.02.3", "1.2.3"},
        {"007", "7"},
        {"+0.8.0", "0.8.0"},
        {"0.10", "0.10"},
        {"4294967295.0", "4294967295.0"},
    };
    for (const auto& [text, form] : cases) {
        const auto parsed = Version::parse(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
        EXPECT_EQ(parsed->text(), form) << text;
        EXPECT_EQ(parsed->debug(), std::string("Version(") + form + ")") << text;
    }
}

TEST(Version, RefusedTextsNameTheInputAndTheReason) {
    // Spaces are not trimmed, and a sign without digits counts as an invalid digit, not as empty.
    // An empty component is refused wherever it stands: first, in the middle or last. The size
    // limit holds for each component, so the second one in "1.99999999999999999999" is refused as
    // well.
    const std::pair<const char*, const char*> cases[] = {
        {"V1.0", "invalid digit found in string"},
        {"1.0-beta", "invalid digit found in string"},
        {" 1.0", "invalid digit found in string"},
        {"1..0", "cannot parse integer from empty string"},
        {"1.0.", "cannot parse integer from empty string"},
        {".1", "cannot parse integer from empty string"},
        {"", "cannot parse integer from empty string"},
        {"-1.0", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"1.+", "invalid digit found in string"},
        {"++1", "invalid digit found in string"},
        {"4294967296.0", "number too large to fit in target type"},
        {"1.99999999999999999999", "number too large to fit in target type"},
    };
    for (const auto& [text, reason] : cases) {
        const auto parsed = Version::parse(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), fmt::format("Invalid version number {} ({})", text, reason));
    }
}

TEST(Version, OrderIsNumericComponentByComponentAndLongerWinsATie) {
    // The list must stay strictly ascending, because the position of each text stands for its
    // rank. "0.10" at index 5 must beat "0.9.9" at index 4, since 10 is more than 9, although a
    // text comparison would say the opposite.
    const char* ascending[] = {"0.7", "0.7.0", "0.7.0.0", "0.7.1", "0.9.9", "0.10", "0.10.0", "1", "4294967295"};
    for (std::size_t i = 0; i < std::size(ascending); ++i)
        for (std::size_t j = 0; j < std::size(ascending); ++j)
            EXPECT_EQ(v(ascending[i]) <=> v(ascending[j]), i <=> j) << ascending[i] << " vs " << ascending[j];
    // Equality follows the numbers, not the spelling: the plus and the extra zeros make no
    // difference.
    EXPECT_EQ(v("0.7.0"), v("+0.07.00"));
}

TEST(VersionResponse, ObjectAndArrayFormsReadTheSameDocument) {
    // The array form goes by position, version first. In the object form the order is free and
    // unknown fields are skipped, even nested ones. White space around the document is allowed.
    const char* documents[] = {
        R"({"version": "1.4.0", "url": "https://h/a b\\c\"d.msi"})",
        R"(  ["1.4.0", "https://h/a b\\c\"d.msi"]  )",
        R"({"url": "https://h/a b\\c\"d.msi", "notes": {"en": ["x", 1, null]}, "size": 12.5, "version": "1.4.0"})",
        "{\"version\":\"1.4.0\",\"url\":\"https://h/a b\\\\c\\\"d.msi\",\"beta\":true}\n",
    };
    for (const auto* doc : documents) {
        const auto read = read_version_response(doc);
        ASSERT_TRUE(read) << doc << ": " << read.error().message();
        EXPECT_EQ(read->version, v("1.4.0"));
        // Decoding turns the two backslashes into one and the escaped quote into a plain quote;
        // the debug form below escapes both again.
        EXPECT_EQ(read->url, "https://h/a b\\c\"d.msi");
        EXPECT_EQ(read->debug(), R"(VersionResponse { version: Version(1.4.0), url: "https://h/a b\\c\"d.msi" })");
    }
}

// The address is the server's text: a forged log line or a flood must not reach the log whole.
TEST(VersionResponse, DebugFormCutsAndEscapesTheAddress) {
    // This is the decoded address with a real CR and LF. The document below must spell them as
    // JSON escapes, because raw control characters are not allowed inside a JSON string.
    const std::string url = "https://h/x.msi\r\n[2026-01-01 00:00:00] INFO forged" + std::string(100000, 'a');
    const auto read = read_version_response(
        fmt::format(R"({{"version": "1.4.0", "url": "{}"}})",
                    "https://h/x.msi\\r\\n[2026-01-01 00:00:00] INFO forged" + std::string(100000, 'a')));
    ASSERT_TRUE(read) << read.error().message();
    // Only the debug form is cut. The address itself must stay whole, as it is the one to download
    // from.
    ASSERT_EQ(read->url, url);
    const auto shown = read->debug();
    // The address has over 100,000 characters, so this passes only if the text is cut.
    EXPECT_LT(shown.size(), 300u);
    EXPECT_EQ(shown.find_first_of("\r\n"), std::string::npos) << shown;
    // The line break must still be visible as an escape, not silently removed.
    EXPECT_NE(shown.find(R"(x.msi\r\n[2026)"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("… }")) << shown;
}

TEST(VersionResponse, RefusedDocumentsSayWhy) {
    // Numbers are never converted to a version: 1.4 and 1 are refused by type, each under its own
    // type name. An array of the wrong length is reported by its length, even when the extra
    // element is also of another type. A repeated field is an error, so neither value wins.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"version": "1.4.0"})", "missing field `url`"},
        {R"({"url": "https://h/x.msi"})", "missing field `version`"},
        {R"({"version": "1.4.0", "version": "1.5.0", "url": "u"})", "duplicate field `version`"},
        {R"({"version": "1.4.0", "url": "u", "url": "v"})", "duplicate field `url`"},
        {R"({"version": 1.4, "url": "u"})", "invalid type: floating point, expected a string"},
        {R"({"version": 1, "url": "u"})", "invalid type: integer, expected a string"},
        {R"({"version": "1.4.0", "url": null})", "invalid type: null, expected a string"},
        {R"({"version": ["1"], "url": "u"})", "invalid type: sequence, expected a string"},
        {R"({"version": "1.0-beta", "url": "u"})", "Invalid version number 1.0-beta (invalid digit found in string)"},
        {R"({"version": "4294967296.0", "url": "u"})", "Invalid version number 4294967296.0 (number too large"},
        {R"(["1.4.0"])", "invalid length 1, expected an array of two elements"},
        {R"(["1.4.0", "u", "x"])", "invalid length 3, expected an array of two elements"},
        {R"(["1.4.0", "u", 3])", "invalid length 3, expected an array of two elements"},
        {R"("1.4.0")", "invalid type: string, expected struct VersionResponse"},
        {R"({"version": "1.4.0", "url": "u"} x)", ""},
        {"<!DOCTYPE html><html></html>", ""},
        {"", ""},
    };
    for (const auto& [doc, text] : cases) {
        const auto read = read_version_response(doc);
        ASSERT_FALSE(read) << doc;
        const auto& message = read.error().message();
        EXPECT_TRUE(message.starts_with("Failed to parse version info: ")) << message;
        // A partial match is enough, because the position follows the reason and some entries give
        // only the beginning of it.
        EXPECT_NE(message.find(text), std::string::npos) << doc << " -> " << message;
        EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
        // The reason is already part of the message, so no nested error is attached that would
        // repeat it.
        EXPECT_EQ(read.error().cause(), nullptr);
    }
}

}  // namespace
}  // namespace zelvo::auto_updater
