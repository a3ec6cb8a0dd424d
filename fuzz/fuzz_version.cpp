// Release numbers: whatever parses prints back to the same number, and compares equal to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auto_updater/version.hpp"

using zelvo::auto_updater::Version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A '|' splits the input into two numbers to compare.
    const auto bar = input.find('|');
    const auto left = Version::parse(input.substr(0, bar));
    if (!left) {
        if (!left.error().message().starts_with("Invalid version number ")) std::abort();
        return 0;
    }
    const auto again = Version::parse(left->text());
    if (!again || *again != *left || left->components().empty()) std::abort();
    if (bar == std::string_view::npos) return 0;

    const auto right = Version::parse(input.substr(bar + 1));
    if (!right) return 0;
    const auto order = *left <=> *right;
    if ((*right <=> *left) != (0 <=> order)) std::abort();  // antisymmetric
    if ((order == 0) != (left->text() == right->text())) std::abort();
    return 0;
}
