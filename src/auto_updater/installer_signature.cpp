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

namespace {

Result<> report(const std::expected<void, platform::SignatureRefusal>& verdict) {
    if (verdict) return {};
    const auto& refusal = verdict.error();
    Error reason = refusal.detail.empty() ? Error(std::string(describe(refusal.problem)))
                                          : Error(std::string(describe(refusal.problem)), Error(refusal.detail));
    return fail(std::string(INVALID_SIGNATURE_MESSAGE), std::move(reason));
}

}  // namespace

Error unreadable_package_error(Error cause) {
    return Error(std::string(INVALID_SIGNATURE_MESSAGE),
                 Error(std::string(describe(SignatureProblem::unreadable_package)), std::move(cause)));
}

Result<> verify_installer_signature(const platform::PackageFile& package, const platform::SignaturePolicy& policy) {
    return report(platform::verify_signature(package, policy));
}

Result<> verify_installer_signature(const std::filesystem::path& package, const platform::SignaturePolicy& policy) {
    return report(platform::verify_signature(package, policy));
}

}  // namespace zelvo::auto_updater
