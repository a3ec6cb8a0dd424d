#pragma once

// The updater's reading of a signature check: the check itself is the platform's, which main hands
// to the updater as its verify_signature step.

#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "platform/signature_check.hpp"

namespace zelvo::auto_updater {

inline constexpr std::string_view INVALID_SIGNATURE_MESSAGE = "The installer's signature is not valid";

// Success for a package the check accepted; otherwise an error saying the installer's signature is
// not valid, whose cause names the reason.
Result<> signature_verdict(const std::expected<void, platform::SignatureRefusal>& check);

// The build's own trusted roots and publisher.
platform::SignaturePolicy built_in_signature_policy();

// The refusal of a package that cannot even be opened.
Error unreadable_package_error(Error cause);

// The cause line naming a refusal's reason.
std::string_view describe(platform::SignatureProblem problem);

}  // namespace zelvo::auto_updater
