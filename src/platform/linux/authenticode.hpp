#pragma once

// The pieces of the in-process Authenticode check of Windows Installer packages.

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/signature_check.hpp"

namespace zelvo::platform::signature {

template <typename T = void>
using Verdict = std::expected<T, SignatureRefusal>;

inline std::unexpected<SignatureRefusal> refuse(SignatureProblem problem, std::string detail) {
    return std::unexpected(SignatureRefusal{problem, std::move(detail)});
}

using Bytes = std::vector<std::uint8_t>;

// --- The compound file (signature_check_msi.cpp) ---

// While one lives, libgsf's messages on this thread are dropped.
class QuietLibgsf {
public:
    QuietLibgsf();
    ~QuietLibgsf();
    QuietLibgsf(const QuietLibgsf&) = delete;
    QuietLibgsf& operator=(const QuietLibgsf&) = delete;

private:
    bool outer_;
};

class MsiPackage;
struct MsiPackageDeleter {
    void operator()(MsiPackage* package) const;
};
using MsiPackagePtr = std::unique_ptr<MsiPackage, MsiPackageDeleter>;

// Reads the package through the open descriptor `fd` (not taken over); `path` names it in messages.
Verdict<MsiPackagePtr> open_msi(int fd, const std::filesystem::path& path);

struct SignatureStreams {
    std::optional<Bytes> digital_signature;  // the PKCS#7 blob, if the package is signed
    bool has_signature_ex = false;           // an MsiDigitalSignatureEx stream is present
};
Verdict<SignatureStreams> read_signature_streams(MsiPackage& package);

// The Authenticode digest of an MSI: every stream but the signature streams, in the order of their
// raw names, storage by storage, each storage ending with its class id.
Verdict<Bytes> msi_content_digest(MsiPackage& package, const EVP_MD* md);

// --- The signature blob (signature_check_pkcs7.cpp) ---

struct Pkcs7Deleter {
    void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};

struct AuthenticodeSignature {
    std::unique_ptr<PKCS7, Pkcs7Deleter> p7;
    Bytes signed_content;  // the SpcIndirectDataContent without its outer header: what the signer signed
    const EVP_MD* digest_md = nullptr;
    Bytes digest;  // the package digest the signer vouches for
};

Verdict<AuthenticodeSignature> read_authenticode(std::span<const std::uint8_t> der);

// Verifies the signer's signature over the signed content; the signer certificate is returned
// (owned by the PKCS#7 structure).
Verdict<X509*> verify_signer_signature(const AuthenticodeSignature& signature);

// --- Who signed (signature_check_policy.cpp) ---

Verdict<> check_signer(X509* signer, STACK_OF(X509) * untrusted, const SignaturePolicy& policy);

}  // namespace zelvo::platform::signature
