/*
 * Decides whether the signer of a package may be accepted under a SignaturePolicy. check_signer
 * first builds a chain from the signer's certificate to one of the configured roots, then looks at
 * the usages of the issuers and of the signer, and last compares the signer's common name with the
 * expected publisher. The first check that fails ends the run, and its refusal carries the reason.
 */
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

#include "base/text.hpp"
#include "platform/linux/authenticode.hpp"

namespace zelvo::platform::signature {

namespace {

// The chain holds its own reference to each certificate, so the references are released along with
// the stack.
struct ChainDeleter {
    void operator()(STACK_OF(X509) * chain) const { sk_X509_pop_free(chain, X509_free); }
};
using Chain = std::unique_ptr<STACK_OF(X509), ChainDeleter>;

// The verified chain from the signer to a trusted root.
Verdict<Chain> verify_chain(X509* signer, STACK_OF(X509) * untrusted, const std::filesystem::path& roots) {
    // The store starts empty and gets only the certificates in this file; the system's default
    // roots are not loaded.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), roots.c_str()) != 1) {
        return refuse(SignatureProblem::untrusted_chain,
                      "the trusted roots cannot be read from " + zelvo::quoted(roots));
    }
    // Declared after the store it uses, so it is destroyed before it.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted) != 1) {
        return refuse(SignatureProblem::untrusted_chain, "the chain cannot be checked");
    }
    // Valid now: no timestamp countersignature is read, so an expired signer stays refused.
    if (X509_verify_cert(ctx.get()) != 1) {
        return refuse(SignatureProblem::untrusted_chain,
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
    // get1 hands out a chain with its own references, which outlives the context freed on return.
    return Chain(X509_STORE_CTX_get1_chain(ctx.get()));
}

// Certificate authorities that restrict their usages must allow code signing.
Verdict<> check_issuer_usage(STACK_OF(X509) * chain) {
    // Index 0 is the signer and the last entry is the root; both are skipped. A chain of three
    // certificates has only index 1 checked, a chain of two has none.
    for (int i = 1; i + 1 < sk_X509_num(chain); ++i) {
        X509* ca = sk_X509_value(chain, i);
        if ((X509_get_extension_flags(ca) & EXFLAG_XKUSAGE) &&
            !(X509_get_extended_key_usage(ca) & (XKU_CODE_SIGN | XKU_ANYEKU))) {
            return refuse(SignatureProblem::wrong_usage,
                          "an issuing authority may not issue code signing certificates");
        }
    }
    return {};
}

// Stricter than the check on issuers: the extended key usage must be present and must name code
// signing itself, so "any usage" is not enough. A missing key usage extension is accepted, but one
// that is present must allow digital signatures.
Verdict<> check_code_signing_usage(X509* signer) {
    const uint32_t flags = X509_get_extension_flags(signer);
    if (flags & EXFLAG_INVALID)
        return refuse(SignatureProblem::wrong_usage, "the certificate's extensions are invalid");
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN)) {
        return refuse(SignatureProblem::wrong_usage, "the certificate has no code signing usage");
    }
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(signer) & KU_DIGITAL_SIGNATURE)) {
        return refuse(SignatureProblem::wrong_usage, "the certificate's key may not make digital signatures");
    }
    return {};
}

Verdict<> check_publisher(X509* signer, const std::string& publisher) {
    const X509_NAME* subject = X509_get_subject_name(signer);
    std::string common_name;
    int count = 0;
    // Starting at -1 finds the first common name, and passing i back in finds the next one, until
    // a negative index ends the loop.
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        unsigned char* utf8 = nullptr;
        const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        if (length < 0) return refuse(SignatureProblem::other_publisher, "the signer's name cannot be read");
        // Taking the length from OpenSSL keeps any zero byte in the name, so such a name cannot
        // equal a publisher that matches only up to that byte.
        common_name.assign(reinterpret_cast<const char*>(utf8), std::size_t(length));
        OPENSSL_free(utf8);
        ++count;
    }
    if (count != 1) {
        return refuse(SignatureProblem::other_publisher,
                      "the signer's certificate names " + std::to_string(count) + " common names, not one");
    }
    // An exact comparison of UTF-8 bytes; case and spacing count.
    if (common_name != publisher) {
        return refuse(SignatureProblem::other_publisher,
                      "the signer is " + zelvo::quoted(std::string_view(common_name)) + ", expected " +
                          zelvo::quoted(std::string_view(publisher)));
    }
    return {};
}

}  // namespace

Verdict<> check_signer(X509* signer, STACK_OF(X509) * untrusted, const SignaturePolicy& policy) {
    auto chain = verify_chain(signer, untrusted, policy.trusted_roots);
    if (!chain) return std::unexpected(chain.error());
    if (auto usage = check_issuer_usage(chain->get()); !usage) return usage;
    if (auto usage = check_code_signing_usage(signer); !usage) return usage;
    return check_publisher(signer, policy.publisher);
}

}  // namespace zelvo::platform::signature
