#pragma once

#include <filesystem>
#include <string_view>

#include "app/error.hpp"
#include "platform/signature_check.hpp"

namespace zelvo::auto_updater {

inline constexpr std::string_view INVALID_SIGNATURE_MESSAGE = "The installer's signature is not valid";

// Success only for a package with a valid Authenticode signature that chains to a trusted root and
// whose signer is the configured publisher; otherwise an error saying the installer's signature is
// not valid, whose cause names the reason.
Result<> verify_installer_signature(const platform::PackageFile& package);
Result<> verify_installer_signature(const std::filesystem::path& package);

// The same against the given roots and publisher instead of the built-in ones.
Result<> verify_installer_signature(const platform::PackageFile& package, const platform::SignaturePolicy& policy);
Result<> verify_installer_signature(const std::filesystem::path& package, const platform::SignaturePolicy& policy);

// The refusal of a package that cannot even be opened.
Error unreadable_package_error(Error cause);

// The cause line naming a refusal's reason.
std::string_view describe(platform::SignatureProblem problem);

}  // namespace zelvo::auto_updater
