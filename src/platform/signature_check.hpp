#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "platform/package_file.hpp"

namespace zelvo::platform {

// Whose signature an installer package must carry.
struct SignaturePolicy {
    std::filesystem::path trusted_roots;  // PEM file of trusted roots (Linux; Windows uses the system's)
    std::string publisher;                // the signer certificate's subject common name, exactly
};

// Why a package is refused.
enum class SignatureProblem {
    unreadable_package,     // not an installer package, or a part of it cannot be read
    no_signature,           // the package carries no signature
    unsupported_signature,  // a signature form or digest algorithm that is not accepted
    content_changed,        // the package or its signature changed after signing
    untrusted_chain,        // the signer does not chain to a trusted root, or is not valid now
    wrong_usage,            // the signer certificate is not meant for code signing
    other_publisher,        // a valid signature by someone else
};

struct SignatureRefusal {
    SignatureProblem problem;
    std::string detail;  // what exactly was found, for the log
};

// Checks the Authenticode signature of a Windows Installer package: the content matches the signed
// digest, the signer chains to a trusted root, is valid now, may sign code and is the publisher.
// The open file is read, never its path again.
std::expected<void, SignatureRefusal> verify_signature(const PackageFile& package, const SignaturePolicy& policy);

// The same for the package at `path`, opened for the check.
std::expected<void, SignatureRefusal> verify_signature(const std::filesystem::path& package,
                                                       const SignaturePolicy& policy);

}  // namespace zelvo::platform
