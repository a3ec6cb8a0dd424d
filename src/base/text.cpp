/*
 * Text helpers that work on bytes: quoting, trimming, ASCII case handling and turning an offset
 * into a line and column. Lowering and comparing share one letter function, so they agree on what
 * counts as a letter. trim returns a view into its argument, which must outlive the result.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zelvo {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char ch : text) {
        // Where char is signed, byte 0xe9 would be negative and pass the `c < 0x20` test;
        // unsigned, it is copied as it is, so UTF-8 text survives.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
            else out += ch;
        }
    }
    out += '"';
    return out;
}

std::string quoted(const std::filesystem::path& path) {
    // Kept in a local because the view below points into it.
    const auto utf8 = path.u8string();
    return quoted(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // This search cannot fail once `first` exists. In "  ab " the positions are 2 and 3, giving
    // length 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

namespace {

char lower_letter(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](char c) { return lower_letter(c); });
    return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower_letter(x) == lower_letter(y); });
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

std::string text_position(std::string_view text, std::size_t offset) {
    if (text.empty()) return "at line 1 column 0";
    // Empty text has returned already, so the subtraction cannot wrap.
    offset = std::min(offset, text.size() - 1);
    const auto before = text.substr(0, offset);
    const auto line = std::ranges::count(before, '\n') + 1;
    const auto line_start = before.rfind('\n');
    const auto column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
    return fmt::format("at line {} column {}", line, column);
}

}  // namespace zelvo
