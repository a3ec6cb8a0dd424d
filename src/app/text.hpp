#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo {

// The quoted form of a text: in double quotes, with backslashes, quotes and control characters escaped.
std::string quoted(std::string_view text);

// The quoted form of a path as the system spells it (UTF-8).
std::string quoted(const std::filesystem::path& path);

}  // namespace zelvo
