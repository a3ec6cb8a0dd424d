#pragma once

// Release numbers and the version manifest of the update repository.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zelvo::auto_updater {

// A release number: one or more unsigned 32-bit components, ordered component by component.
class Version {
public:
    // "Invalid version number {text} ({reason})" when the text does not follow the grammar.
    static Result<Version> parse(std::string_view text);

    const std::vector<std::uint32_t>& components() const { return components_; }

    std::string text() const;   // 1.2.3
    std::string debug() const;  // Version(1.2.3)

    // Lexicographic over the components; a longer version wins a tie (0.7 < 0.7.0).
    friend std::strong_ordering operator<=>(const Version&, const Version&) = default;
    friend bool operator==(const Version&, const Version&) = default;

private:
    explicit Version(std::vector<std::uint32_t> components) : components_(std::move(components)) {}
    std::vector<std::uint32_t> components_;
};

// The version manifest: the newest release and where its installer package is.
struct VersionResponse {
    Version version;
    std::string url;  // taken as it stands

    std::string debug() const;  // VersionResponse { version: Version(1.4.0), url: "..." }
};

// Reads a manifest: an object with the members version and url (others skipped, none twice), or the
// two-element array [version, url]. The error message is the reader's description with its position.
Result<VersionResponse> read_version_response(std::string_view json);

}  // namespace zelvo::auto_updater

template <>
struct fmt::formatter<zelvo::auto_updater::Version> : fmt::formatter<std::string_view> {
    auto format(const zelvo::auto_updater::Version& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.text(), ctx);
    }
};
