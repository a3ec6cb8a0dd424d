#pragma once

// UTF-16 <-> UTF-8 and the system's error texts as UTF-8. The narrow ("A") functions speak the ANSI
// code page, which is not UTF-8 on most systems, so every Windows text that reaches a log goes through here.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelvo::platform::win {

std::string to_utf8(std::wstring_view text);
std::wstring to_utf16(std::string_view utf8);
// Nothing for text that is not valid UTF-8 (to_utf16 puts U+FFFD in place of what is not).
std::optional<std::wstring> to_utf16_strict(std::string_view utf8);

// The system's description of a Win32 error or HRESULT, from `module`'s message table when given
// (else the system's), without the trailing line end; empty when there is none.
std::string message_text(DWORD code, HMODULE module = nullptr);

// An error made of the description of `code` ("Unknown error 0x…" when the system has none).
Error error_from_code(DWORD code);
Error last_error();

}  // namespace zelvo::platform::win
