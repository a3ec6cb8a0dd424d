// Windows texts reach the UTF-8 log as UTF-8, whatever the ANSI code page.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::win {
namespace {

constexpr DWORD TEST_MESSAGE = 0x100;  // test_messages.mc
// Mixes Czech letters, a Greek omega and the euro sign. Windows-1250, for example, has the Czech
// letters but no omega.
constexpr char TEST_MESSAGE_UTF8[] = "Za\u0159\u00edzen\u00ed nebylo nalezeno: \u03a9 \u00ff \u20ac";

// With no output buffer the call only counts, and the flag makes it return 0 at the first invalid
// sequence. An empty text also gives false, since a length of 0 is an error to this function.
bool valid_utf8(const std::string& text) {
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), nullptr, 0) > 0;
}

TEST(WindowsText, AMessageOutsideTheAnsiCodePageArrivesAsUtf8) {
    EXPECT_EQ(message_text(TEST_MESSAGE, GetModuleHandleW(nullptr)), TEST_MESSAGE_UTF8);

    // The narrow call the program used before: this text does not survive the ANSI code page.
    if (GetACP() != CP_UTF8) {
        char* ansi = nullptr;
        // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast of
        // the pointer's address and the LocalFree() below.
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(nullptr), TEST_MESSAGE, 0, reinterpret_cast<LPSTR>(&ansi), 0, nullptr);
        ASSERT_NE(ansi, nullptr);
        // A prefix check, because a line end left on the raw text would make a plain inequality
        // true for the wrong reason.
        EXPECT_THAT(std::string(ansi), ::testing::Not(::testing::StartsWith(TEST_MESSAGE_UTF8)));
        LocalFree(ansi);
    }
}

TEST(WindowsText, SystemErrorsAreValidUtf8WithoutTheLineEnd) {
    for (DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_SHARING_VIOLATION)}) {
        const auto text = error_from_code(code).message();
        EXPECT_TRUE(valid_utf8(text)) << code;
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_THAT(text, ::testing::Not(::testing::EndsWith("\n"))) << code;
    }
    // A code without a system text still gives a message, with the code in hexadecimal.
    EXPECT_EQ(error_from_code(0xA0001234).message(), "Unknown error 0xA0001234");
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(last_error().message(), error_from_code(ERROR_FILE_NOT_FOUND).message());
}

TEST(WindowsText, ConvertsBothWaysIncludingSurrogatePairs) {
    // The last character lies beyond U+FFFF: four bytes in UTF-8 and two units in UTF-16.
    const std::string utf8 = "\u0159 \u20ac \U0001F3B5";
    const std::wstring utf16 = L"\u0159 \u20ac \U0001F3B5";
    EXPECT_EQ(to_utf16(utf8), utf16);
    EXPECT_EQ(to_utf8(utf16), utf8);
    EXPECT_EQ(to_utf8(L""), "");
    EXPECT_EQ(to_utf16(""), L"");
}

TEST(WindowsText, TheStrictFormRefusesWhatIsNotUtf8) {
    EXPECT_EQ(to_utf16_strict("\u0159 \U0001F3B5"), std::wstring(L"\u0159 \U0001F3B5"));
    // Empty input is valid and gives an empty string, which is not the same as nullopt.
    EXPECT_EQ(to_utf16_strict(""), std::wstring());
    for (const std::string bad : {"\xC3", "a\xFF", "\xED\xA0\x80"}) {  // cut, never valid, a surrogate
        // The printed size tells the samples apart: 1, 2 and 3 bytes.
        EXPECT_EQ(to_utf16_strict(bad), std::nullopt) << bad.size();
        EXPECT_FALSE(to_utf16(bad).empty()) << bad.size();
    }
}

}  // namespace
}  // namespace zelvo::platform::win
