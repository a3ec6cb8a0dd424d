#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo {

// The longest piece of outside text (a client's or the update server's) a log line repeats.
inline constexpr std::size_t LOG_TEXT_MAX_CHARS = 128;

// Outside text made safe for a log line: cut to LOG_TEXT_MAX_CHARS characters (marked with "…"),
// control characters, line separators and backslashes escaped (`\u{1b}`, `\u{a}`, `\\`), and
// bytes that are not UTF-8 written as `\x{ff}`. A forged line break or escape sequence cannot
// get through, and a huge text costs a short line.
std::string log_text(std::string_view text);

// The first LOG_TEXT_MAX_CHARS characters of outside text, for a log form that escapes on its own.
std::string_view log_cut(std::string_view text);

}  // namespace zelvo
