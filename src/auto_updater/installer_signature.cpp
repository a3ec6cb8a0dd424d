#include "auto_updater/installer_signature.hpp"

namespace zelvo::auto_updater {

using platform::SignatureProblem;

std::string_view describe(SignatureProblem problem) {
    switch (problem) {
    case SignatureProblem::unreadable_package: return "The package cannot be read as a signed installer package";
    case SignatureProblem::no_signature: return "The package is not signed";
    case SignatureProblem::unsupported_signature: return "The package's signature is of a kind that is not accepted";
    case SignatureProblem::content_changed: return "The package was changed after it was signed";
    case SignatureProblem::untrusted_chain: return "The signer's certificate is not trusted";
    case SignatureProblem::wrong_usage: return "The signer's certificate is not meant for code signing";
    case SignatureProblem::other_publisher: return "The package is signed by another publisher";
    }
    return "The signature was refused";
}

Result<> signature_verdict(const std::expected<void, platform::SignatureRefusal>& check) {
    if (check) return {};
    const auto& refusal = check.error();
    Error reason = refusal.detail.empty() ? Error(std::string(describe(refusal.problem)))
                                          : Error(std::string(describe(refusal.problem)), Error(refusal.detail));
    return fail(std::string(INVALID_SIGNATURE_MESSAGE), std::move(reason));
}

Error unreadable_package_error(Error cause) {
    return Error(std::string(INVALID_SIGNATURE_MESSAGE),
                 Error(std::string(describe(SignatureProblem::unreadable_package)), std::move(cause)));
}

}  // namespace zelvo::auto_updater
