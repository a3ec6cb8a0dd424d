#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo {

// The quoted form of a text: in double quotes, with backslashes, quotes and control characters escaped.
std::string quoted(std::string_view text);

// The quoted form of a path as the system spells it (UTF-8).
std::string quoted(const std::filesystem::path& path);

// `text` without the leading and trailing characters that are in `blanks`.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

// ASCII letters lowered, every other byte as it is (no locale: protocol words are ASCII).
std::string ascii_lower(std::string_view text);

// ASCII letters compared without case, every other byte as it is.
bool equals_ascii_nocase(std::string_view a, std::string_view b);
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix);

// Where the character at `offset` stands, as "at line L column C" (both from 1); past the end, the
// last character's place.
std::string text_position(std::string_view text, std::size_t offset);

}  // namespace zelvo
