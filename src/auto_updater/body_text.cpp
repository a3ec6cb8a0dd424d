#include "auto_updater/body_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace zelvo::auto_updater {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

enum class Charset { utf8, ascii, latin1 };

// The charset parameter of a media type, e.g. `text/plain; charset="ISO-8859-1"`.
Charset charset_of(std::string_view content_type) {
    std::string_view rest = content_type;
    while (true) {
        const auto semicolon = rest.find(';');
        if (semicolon == std::string_view::npos) return Charset::utf8;
        rest.remove_prefix(semicolon + 1);
        const auto param = trim(rest.substr(0, rest.find(';')));
        const auto equals = param.find('=');
        if (equals == std::string_view::npos || ascii_lower(trim(param.substr(0, equals))) != "charset") continue;
        auto value = trim(param.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        const auto label = ascii_lower(value);
        static constexpr std::array ascii = {"us-ascii", "ascii", "iso-ir-6", "ansi_x3.4-1968", "us", "csascii"};
        static constexpr std::array latin1 = {"iso-8859-1", "iso8859-1", "iso_8859-1",  "latin1",          "l1",
                                              "iso-ir-100", "cp819",     "csisolatin1", "iso_8859-1:1987", "ibm819"};
        if (std::ranges::find(ascii, label) != ascii.end()) return Charset::ascii;
        if (std::ranges::find(latin1, label) != latin1.end()) return Charset::latin1;
        return Charset::utf8;
    }
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-8 with each maximal invalid subpart replaced by one U+FFFD, as the WHATWG decoder does.
std::string decode_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) need = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4) need = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        else {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (j >= in.size()) break;
            const auto c = static_cast<unsigned char>(in[j]);
            if (c < (k == 0 ? lo : 0x80) || c > (k == 0 ? hi : 0xBF)) break;
        }
        if (j - i == need + 1) out.append(in.substr(i, j - i));
        else out += REPLACEMENT;
        i = j;
    }
    return out;
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
    switch (charset_of(content_type)) {
    case Charset::utf8: return decode_utf8(body);
    case Charset::ascii: {
        std::string out;
        for (const char c : body) {
            if (static_cast<unsigned char>(c) < 0x80) out += c;
            else out += REPLACEMENT;
        }
        return out;
    }
    case Charset::latin1: {
        std::string out;
        for (const char c : body) append_code_point(out, static_cast<unsigned char>(c));
        return out;
    }
    }
    return {};
}

}  // namespace zelvo::auto_updater
