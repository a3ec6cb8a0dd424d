/*
 * Decides whether an MSI package carries a signature that the given policy accepts. The overload
 * for a path opens the file and passes it to the one for an open package, which runs
 * check_package() with libgsf's messages silenced. There the signed digest is compared with one
 * computed from the content, then the signer's signature is verified, and last the signer is held
 * against the policy. The first step that fails ends the check with its refusal.
 */
#include "platform/signature_check.hpp"

#include <openssl/err.h>

#include <algorithm>

#include "platform/linux/authenticode.hpp"
#include "platform/linux/package_file.hpp"

namespace zelvo::platform {

namespace {

using namespace signature;

Verdict<> check_package(const PackageFile& file, const SignaturePolicy& policy) {
    auto package = open_msi(file.native().fd, file.path());
    if (!package) return std::unexpected(package.error());
    auto streams = read_signature_streams(**package);
    if (!streams) return std::unexpected(streams.error());
    // The extended signature also covers the file's metadata; releases are signed without it.
    if (streams->has_signature_ex) {
        return refuse(SignatureProblem::unsupported_signature, "the package carries an MsiDigitalSignatureEx stream");
    }
    if (!streams->digital_signature) return refuse(SignatureProblem::no_signature, "no DigitalSignature stream");

    auto signature = read_authenticode(*streams->digital_signature);
    if (!signature) return std::unexpected(signature.error());
    // The signature names the hash algorithm, so it has to be parsed before the content can be
    // hashed.
    auto digest = msi_content_digest(**package, signature->digest_md);
    if (!digest) return std::unexpected(digest.error());
    // Ties the signature to this content; the steps after it look at the signature and its signer
    // alone.
    if (*digest != signature->digest) {
        return refuse(SignatureProblem::content_changed, "the package's digest differs from the signed digest");
    }
    auto signer = verify_signer_signature(*signature);
    if (!signer) return std::unexpected(signer.error());
    return check_signer(*signer, signature->p7->d.sign->cert, policy);
}

}  // namespace

std::expected<void, SignatureRefusal> verify_signature(const std::filesystem::path& package,
                                                       const SignaturePolicy& policy) {
    auto file = PackageFile::open(package);
    if (!file)
        return refuse(SignatureProblem::unreadable_package, "the file cannot be opened: " + file.error().message());
    return verify_signature(*file, policy);
}

std::expected<void, SignatureRefusal> verify_signature(const PackageFile& package, const SignaturePolicy& policy) {
    // Has to outlive the whole check, since libgsf reads the package in several of its steps.
    QuietLibgsf quiet;
    auto verdict = check_package(package, policy);
    // The thread's OpenSSL error queue is shared with the HTTPS client: leave it empty.
    ERR_clear_error();
    return verdict;
}

}  // namespace zelvo::platform
