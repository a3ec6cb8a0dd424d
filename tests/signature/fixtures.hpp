#pragma once

// The packages and PKI that tests/fixtures/make-signature-fixtures makes under the build folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/signature_check.hpp"

namespace zelvo::testing {

inline std::filesystem::path signature_fixture(std::string_view name) {
    return std::filesystem::path(ZELVO_BINARY_DIR) / "signature-fixtures" / name;
}

// Trusts the test root; our publisher is "Zelvo".
inline platform::SignaturePolicy test_policy() { return {signature_fixture("pki/root.crt"), "Zelvo"}; }

// What `osslsigncode verify` against the test root says (it judges integrity and chain only):
// unreadable when it cannot read the file, nothing when it did not finish.
enum class ToolVerdict { accepted, refused, unreadable };
std::optional<ToolVerdict> osslsigncode_verify(const std::filesystem::path& package);

}  // namespace zelvo::testing
