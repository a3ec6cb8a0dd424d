#include "auto_updater/installer_url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.hpp"

namespace zelvo::auto_updater {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr auto C0_AND_SPACE = [] {
    std::array<char, 0x21> blanks{};
    for (std::size_t i = 0; i < blanks.size(); ++i) blanks[i] = static_cast<char>(i);
    return blanks;
}();

// Percent-encodes every byte RFC 3986 does not allow in a path or query (this covers the WHATWG
// path percent-encode set: spaces, quotes, non-ASCII, ...); valid escapes stay as they are.
std::string encode_component(std::string_view in, bool query) {
    static constexpr std::string_view allowed = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        const bool escape = c == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2]);
        if (is_alpha(c) || is_digit(c) || allowed.find(c) != std::string_view::npos || escape || (query && c == '?')) {
            out += c;
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    const auto l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Resolves "." and ".." segments (and their escaped spellings) as the WHATWG path state does.
std::string resolve_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::string_view rest = path.substr(1);  // after the leading '/'
    for (;;) {
        const auto slash = rest.find('/');
        const auto segment = rest.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            if (!out.empty()) out.pop_back();
            if (last) out.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) out.emplace_back();
        } else {
            out.push_back(segment);
        }
        if (last) break;
        rest.remove_prefix(slash + 1);
    }
    std::string result;
    for (const auto s : out) {
        result += '/';
        result += s;
    }
    return result.empty() ? "/" : result;
}

// Names Windows reads as a device (CON, NUL, COM1, ..., also with any extension) or trims (a
// trailing dot or space) would not name the file that was downloaded.
bool windows_would_reinterpret(std::string_view name) {
    if (name.empty()) return false;  // the folder itself: creating the file fails
    if (name.back() == '.' || name.back() == ' ') return true;
    auto stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> devices = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    if (std::ranges::any_of(devices, [&](std::string_view device) { return equals_ascii_nocase(stem, device); }))
        return true;
    return stem.size() == 4 && is_digit(stem[3]) &&
           (equals_ascii_nocase(stem.substr(0, 3), "com") || equals_ascii_nocase(stem.substr(0, 3), "lpt"));
}

}  // namespace

std::optional<InstallerUrl> parse_installer_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
    text = trim(text, std::string_view(C0_AND_SPACE.data(), C0_AND_SPACE.size()));
    std::string input;
    std::ranges::copy_if(text, std::back_inserter(input), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

    // The scheme is required: a relative reference has no name.
    const auto colon = input.find(':');
    if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i)
        if (!is_alpha(input[i]) && !is_digit(input[i]) && input[i] != '+' && input[i] != '-' && input[i] != '.')
            return std::nullopt;
    const std::string scheme = ascii_lower(std::string_view(input).substr(0, colon));
    static constexpr std::array<std::string_view, 6> special_schemes = {"http", "https", "ws", "wss", "ftp", "file"};
    const bool special = std::ranges::find(special_schemes, scheme) != special_schemes.end();

    std::string rest = input.substr(colon + 1);
    if (const auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    std::string query;
    const auto question = rest.find('?');
    if (question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.resize(question);
    }
    if (special) {
        // A backslash is a slash, and any run of slashes before the host is "//".
        std::ranges::replace(rest, '\\', '/');
        if (scheme != "file") {
            rest.erase(0, rest.find_first_not_of('/'));
            if (rest.empty() || rest.front() == '/') return std::nullopt;  // no host
            rest.insert(0, "//");
        }
    }
    std::string authority;
    std::string path = rest;
    if (rest.starts_with("//")) {
        const auto end = rest.find('/', 2);
        authority = rest.substr(0, end);
        path = end == std::string::npos ? std::string() : rest.substr(end);
    }
    if (special && path.empty()) path.push_back('/');  // not = "/": g++ 12 warns falsely at -O3
    if (!path.starts_with('/')) return std::nullopt;   // cannot serve as a base

    std::string serialised = scheme + ":" + authority + encode_component(path, false);
    if (question != std::string::npos) {
        // Appended in two steps: g++ 12 warns falsely about "?" + std::string&& at -O3.
        serialised += '?';
        serialised += encode_component(query, true);
    }
    auto parsed = boost::urls::parse_uri(serialised);
    if (!parsed) return std::nullopt;
    if (special && scheme != "file" && parsed->encoded_host().empty()) return std::nullopt;
    // An authority the URL parser misreads leaves part of it in the path, which then lacks its
    // leading slash: the request would name another path than the URL does.
    if (!parsed->encoded_path().starts_with('/')) return std::nullopt;

    const auto resolved = resolve_dot_segments(std::string_view(parsed->encoded_path()));
    InstallerUrl url;
    url.file_name = resolved.substr(resolved.rfind('/') + 1);
    if (url.file_name.find_first_of(":/\\") != std::string::npos) return std::nullopt;
    if (windows_would_reinterpret(url.file_name)) return std::nullopt;
    url.href = scheme + ":" + authority + resolved;
    if (parsed->has_query()) url.href += "?" + std::string(parsed->encoded_query());
    return url;
}

std::optional<std::string> installer_file_name(std::string_view url) {
    auto parsed = parse_installer_url(url);
    if (!parsed) return std::nullopt;
    return std::move(parsed->file_name);
}

}  // namespace zelvo::auto_updater
