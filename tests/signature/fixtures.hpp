#pragma once

// The packages and PKI that tests/fixtures/make-signature-fixtures makes under the build folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/signature_check.hpp"

namespace zelvo::testing {

inline std::filesystem::path signature_fixture(std::string_view name) {
    return std::filesystem::path(ZELVO_BINARY_DIR) / "signature-fixtures" / name;
}

// Trusts the test root; our publisher is "Zelvo".
inline platform::SignaturePolicy test_policy() { return {signature_fixture("pki/root.crt"), "Zelvo"}; }

// `osslsigncode verify` against the test root: integrity and chain only. Nothing when it did not run.
std::optional<bool> osslsigncode_accepts(const std::filesystem::path& package);

}  // namespace zelvo::testing
