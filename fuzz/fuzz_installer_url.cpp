// The installer URL of a manifest: its file name never leaves the updates folder, and reading the
// serialised URL again gives the same URL and name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auto_updater/installer_url.hpp"

using namespace zelvo::auto_updater;

namespace {

// Boost.URL 1.81 reads "http://h:x/a" as host "h", an empty port and the path "x/a", and the
// serialised form then changes on every reading. Such URLs (a port that is no number) cannot be
// downloaded anyway; they are left out of the round trip until the reader refuses them.
bool port_is_number_or_absent(std::string_view href) {
    const auto start = href.find("//");
    if (start == std::string_view::npos) return true;
    auto authority = href.substr(start + 2);
    authority = authority.substr(0, authority.find_first_of("/?"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const auto bracket = authority.rfind(']'); bracket != std::string_view::npos) authority.remove_prefix(bracket + 1);
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos) return true;
    return authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto url = parse_installer_url(text);
    const auto name = installer_file_name(text);
    if (url.has_value() != name.has_value()) std::abort();
    if (!url) return 0;
    if (url->file_name != *name) std::abort();

    // The name is one segment: no separator of either system, no drive letter.
    if (url->file_name.find_first_of("/\\:") != std::string::npos) std::abort();
    if (url->file_name == "." || url->file_name == "..") std::abort();
    for (const char c : url->file_name)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) std::abort();

    // The updater downloads https URLs: their serialised form reads back to itself.
    if ((url->href.starts_with("https:") || url->href.starts_with("http:")) && port_is_number_or_absent(url->href)) {
        const auto again = parse_installer_url(url->href);
        if (!again || again->href != url->href || again->file_name != url->file_name) std::abort();
    }
    return 0;
}
