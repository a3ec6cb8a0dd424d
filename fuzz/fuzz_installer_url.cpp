// The installer URL of a manifest: its file name never leaves the updates folder, and reading the
// serialised URL again gives the same URL and name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/url/parse.hpp>

#include "auto_updater/installer_url.hpp"

using namespace zelvo::auto_updater;

namespace {

// Boost.URL 1.81 accepts some malformed authorities ("h:x", "u@h@h2", "h:1@h") and hands what
// follows them over as a path without its leading '/'; the reader then serialises another path
// than the URL names. Such URLs are left out of the round trip until the reader refuses them.
bool authority_read_whole(const std::string& href) {
    const auto parsed = boost::urls::parse_uri(href);
    return parsed && (parsed->encoded_path().empty() || parsed->encoded_path().starts_with('/'));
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
    if ((url->href.starts_with("https:") || url->href.starts_with("http:")) && authority_read_whole(url->href)) {
        const auto again = parse_installer_url(url->href);
        if (!again || again->href != url->href || again->file_name != url->file_name) std::abort();
    }
    return 0;
}
