// The version manifest as the updater reads it: the body decoded by its Content-Type, then the JSON
// reader. The first byte picks the Content-Type; the rest is the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auto_updater/body_text.hpp"
#include "auto_updater/version.hpp"

namespace {

constexpr std::array<std::string_view, 5> CONTENT_TYPES = {
    "",
    "application/json",
    "application/json; charset=US-ASCII",
    "text/plain; charset=iso-8859-1",
    "application/json; charset=\"utf-16\"",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto content_type = CONTENT_TYPES[data[0] % CONTENT_TYPES.size()];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto text = zelvo::auto_updater::decode_body(body, content_type);
    const auto manifest = zelvo::auto_updater::read_version_response(text);
    if (manifest) {
        // What the log shows of it must be producible too.
        if (manifest->debug().empty() || manifest->version.components().empty()) std::abort();
    } else if (manifest.error().message().empty()) {
        std::abort();
    }
    return 0;
}
