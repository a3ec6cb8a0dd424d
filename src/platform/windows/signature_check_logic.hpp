#pragma once

// The pure rules of the Windows signature check, apart from the trust calls so that they can be
// tested where those calls cannot be trusted.

#include <span>
#include <string>
#include <string_view>

#include "platform/signature_check.hpp"

namespace zelvo::platform::signature {

// True when the signer certificate's subject names exactly one common name and it is the publisher
// (UTF-8), character for character.
bool signer_is_publisher(std::span<const std::wstring> common_names, std::string_view publisher);

// The text of a decoded name attribute (CERT_RDN_ATTR of X509_UNICODE_NAME): `bytes` long, one
// terminating NUL dropped if counted (Wine counts it, Windows does not); NULs inside are kept.
std::wstring name_attribute_text(const void* data, std::size_t bytes);

// The reason for a WinVerifyTrust result other than success.
SignatureProblem problem_of_trust_result(long status);

// A readable form of a WinVerifyTrust result: its code and the system's text for it.
std::string describe_trust_result(long status);

}  // namespace zelvo::platform::signature
