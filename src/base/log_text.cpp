/*
 * Cuts outside text to a character limit, then rewrites what is kept so that it stays on one line.
 * Both steps walk the bytes with the same decoder, so they agree on where a character ends. The
 * limit applies before escaping, so the result can be longer than the limit.
 */
#include "base/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace zelvo {

namespace {

// The length of the UTF-8 sequence at the start of `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text, char32_t& code_point) {
    // Reads the first byte unchecked, so `text` must not be empty; both callers test that in their
    // loop conditions.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        code_point = lead & 0x1f;
        // The smallest value that needs this length. Bytes c0 af decode to 0x2f, which is below
        // 0x80, so the check at the end refuses them.
        min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        code_point = lead & 0x0f;
        min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        code_point = lead & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
        code_point = (code_point << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return 0;
    return length;
}

// C0 and C1 controls, DEL, and the two Unicode line breaks a viewer may honour.
bool needs_escape(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

}  // namespace

std::string log_text(std::string_view text) {
    const auto shown = log_cut(text);
    std::string out;
    out.reserve(shown.size() + 8);
    for (auto rest = shown; !rest.empty();) {
        char32_t c = 0;
        const auto length = utf8_sequence_length(rest, c);
        if (length == 0) {
            out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(rest[0]));
            // Only one byte is skipped, so a valid character right after a stray byte is still
            // decoded.
            rest.remove_prefix(1);
            continue;
        }
        if (c == '\\') out += "\\\\";
        else if (needs_escape(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    if (shown.size() < text.size()) out += "…";
    return out;
}

std::string_view log_cut(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < LOG_TEXT_MAX_CHARS; ++chars) {
        char32_t c = 0;
        // An invalid byte has length 0 but counts as one character here, which keeps the loop
        // moving.
        end += std::max<std::size_t>(1, utf8_sequence_length(text.substr(end), c));
    }
    return text.substr(0, end);
}

}  // namespace zelvo
