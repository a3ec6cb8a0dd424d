#pragma once

// The tray icon's pieces that are plain logic, kept apart so they can be tested on their own.

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelvo::platform::win_tray {

inline constexpr wchar_t WINDOW_CLASS[] = L"ZelvoMurekTrayIcon";
inline constexpr UINT ICON_ID = 1;
inline constexpr UINT EXIT_COMMAND = 1001;
inline constexpr UINT WM_TRAY_CALLBACK = WM_APP + 10;
inline constexpr UINT WM_SHOW_MENU = WM_APP + 11;
inline constexpr std::size_t TOOLTIP_MAX_UNITS = 127;  // szTip holds 128 units with its terminator

// The tooltip as UTF-16, cut to 127 code units; a surrogate pair is never cut in half.
std::wstring tooltip_text(std::string_view utf8);

// The image that LookupIconIdFromDirectoryEx chose. Over an icon file (rather than a resource) the
// "id" it returns is the low word of the chosen directory entry's image offset.
std::optional<std::span<const unsigned char>> icon_image_for_id(std::span<const unsigned char> ico, int id);

// Makes the icon from an ICO file in memory (LookupIconIdFromDirectoryEx + CreateIconFromResourceEx).
Result<HICON> icon_from_ico(std::span<const unsigned char> ico);

}  // namespace zelvo::platform::win_tray
