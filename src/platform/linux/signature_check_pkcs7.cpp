/*
 * Reads an Authenticode signature out of DER bytes and checks that its signer really signed the
 * content inside. read_authenticode parses the PKCS#7 structure, cuts the signed content out of it
 * with DerReader and fills an AuthenticodeSignature; verify_signer_signature then works on the p7
 * and signed_content stored there, so reading has to come first. Input that does not parse is
 * refused as unreadable_package, while well-formed input of another kind or with another digest is
 * refused as unsupported_signature. Whether the signer's certificate chain is acceptable is not
 * decided here.
 */
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <string>

#include "platform/linux/authenticode.hpp"

namespace zelvo::platform::signature {

namespace {

constexpr const char* SPC_INDIRECT_DATA_OID = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* SPC_SIPINFO_OID = "1.3.6.1.4.1.311.2.1.30";  // what an installer package's signature names

std::unexpected<SignatureRefusal> malformed(std::string detail) {
    return refuse(SignatureProblem::unreadable_package, "the signature cannot be read: " + detail);
}

// Peeking leaves OpenSSL's error queue as it was. The fallback is used only when the queue is
// empty.
std::string openssl_error(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A null object, such as a failed read_oid, compares as not equal. The 1 makes OBJ_txt2obj take
// dotted numbers only, never names.
bool is_oid(const ASN1_OBJECT* object, const char* dotted) {
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> expected(OBJ_txt2obj(dotted, 1), ASN1_OBJECT_free);
    return object && expected && OBJ_cmp(object, expected.get()) == 0;
}

// A reader of definite-length DER elements.
class DerReader {
public:
    explicit DerReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    bool at_end() const { return bytes_.empty(); }

    // The next element if it has the given universal tag: its whole encoding and its contents.
    struct Element {
        // The encoding is the header plus the contents: for 30 03 02 01 05 it is all five bytes,
        // and the contents are the last three. Both are views into the caller's buffer, which must
        // outlive them.
        std::span<const std::uint8_t> encoding;
        std::span<const std::uint8_t> contents;
    };
    // Consumes the element only on success. After a nullopt the reader stands where it was, so
    // at_end stays false when an unexpected element is left over.
    std::optional<Element> next(int tag) {
        if (bytes_.empty()) return std::nullopt;
        const unsigned char* p = bytes_.data();
        long length = 0;
        int found_tag = 0;
        int found_class = 0;
        const int info = ASN1_get_object(&p, &length, &found_tag, &found_class, long(bytes_.size()));
        // ASN1_get_object reports an error in bit 0x80 and an indefinite length in bit 0x01. Both
        // are refused, as is a tag outside the universal class, whose number could otherwise equal
        // the wanted one.
        if ((info & 0x80) || (info & 0x01) || found_class != V_ASN1_UNIVERSAL || found_tag != tag) return std::nullopt;
        const auto header = std::size_t(p - bytes_.data());
        // Checked before the views are cut, because first and subspan have undefined behaviour
        // when asked for more bytes than there are.
        if (length < 0 || std::size_t(length) > bytes_.size() - header) return std::nullopt;
        Element element{bytes_.first(header + std::size_t(length)), bytes_.subspan(header, std::size_t(length))};
        bytes_ = bytes_.subspan(header + std::size_t(length));
        return element;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

// Needs the whole encoding with tag and length, not just the contents, because d2i_ASN1_OBJECT
// parses the header itself. The result is null if that fails.
std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> read_oid(std::span<const std::uint8_t> encoding) {
    const unsigned char* p = encoding.data();
    ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, long(encoding.size()));
    return {object, ASN1_OBJECT_free};
}

// Serves both as the list of allowed digests and as the lookup of their implementation. Anything
// else, SHA-1 and MD5 included, gives null, which callers turn into a refusal.
const EVP_MD* accepted_digest(int nid) {
    switch (nid) {
    case NID_sha256: return EVP_sha256();
    case NID_sha384: return EVP_sha384();
    case NID_sha512: return EVP_sha512();
    default: return nullptr;
    }
}

// The 0 prefers the name OpenSSL knows for the object and falls back to dotted numbers, so a
// refusal can also name an unknown algorithm.
std::string digest_name(const ASN1_OBJECT* object) {
    char text[80];
    OBJ_obj2txt(text, sizeof text, object, 0);
    return text;
}

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type OID, value ANY OPTIONAL },
//                                       messageDigest SEQUENCE { SEQUENCE { OID, params ANY OPTIONAL }, OCTET STRING } }
Verdict<> read_indirect_data(std::span<const std::uint8_t> contents, AuthenticodeSignature& out) {
    // Exactly two sequences are allowed, with nothing after them.
    DerReader content(contents);
    auto data = content.next(V_ASN1_SEQUENCE);
    auto message_digest = content.next(V_ASN1_SEQUENCE);
    if (!data || !message_digest || !content.at_end()) return malformed("unexpected signed content");

    // Only the type is read from this sequence; the optional value behind it is left alone, which
    // is why at_end is not asked here.
    DerReader data_fields(data->contents);
    auto type = data_fields.next(V_ASN1_OBJECT);
    if (!type) return malformed("unexpected signed content");
    if (!is_oid(read_oid(type->encoding).get(), SPC_SIPINFO_OID)) {
        return refuse(SignatureProblem::unsupported_signature, "the signature is not one for an installer package");
    }

    DerReader digest_fields(message_digest->contents);
    auto algorithm = digest_fields.next(V_ASN1_SEQUENCE);
    auto digest = digest_fields.next(V_ASN1_OCTET_STRING);
    if (!algorithm || !digest || !digest_fields.at_end()) return malformed("unexpected digest");
    DerReader algorithm_fields(algorithm->contents);
    auto algorithm_oid = algorithm_fields.next(V_ASN1_OBJECT);
    if (!algorithm_oid) return malformed("unexpected digest algorithm");
    auto oid = read_oid(algorithm_oid->encoding);
    if (!oid) return malformed("unexpected digest algorithm");
    // Set before the remaining checks, so `out` can be half filled when this returns a refusal.
    // read_authenticode then drops the whole signature.
    out.digest_md = accepted_digest(OBJ_obj2nid(oid.get()));
    if (!out.digest_md) {
        return refuse(SignatureProblem::unsupported_signature, "digest algorithm " + digest_name(oid.get()));
    }
    // The digest must be as long as the named algorithm makes it: 32 bytes for SHA-256, 48 for
    // SHA-384, 64 for SHA-512.
    if (digest->contents.size() != std::size_t(EVP_MD_get_size(out.digest_md)))
        return malformed("digest of the wrong length");
    out.digest.assign(digest->contents.begin(), digest->contents.end());
    return {};
}

}  // namespace

Verdict<AuthenticodeSignature> read_authenticode(std::span<const std::uint8_t> der) {
    AuthenticodeSignature signature;
    // d2i_PKCS7 moves p past what it parsed, so p must end exactly at the end of the input; the
    // check for trailing bytes below relies on this.
    const unsigned char* p = der.data();
    signature.p7.reset(d2i_PKCS7(nullptr, &p, long(der.size())));
    if (!signature.p7) return malformed(openssl_error("not PKCS#7"));
    if (p != der.data() + der.size()) return malformed("bytes after the signature");
    PKCS7* p7 = signature.p7.get();
    if (!PKCS7_type_is_signed(p7) || !p7->d.sign || !p7->d.sign->contents) return malformed("not signed data");

    PKCS7* inner = p7->d.sign->contents;
    // OpenSSL has no structure of its own for this content type and keeps it as a generic
    // ASN1_TYPE in d.other. The type tag must be checked before value.sequence is used, since
    // value is a union.
    if (!is_oid(inner->type, SPC_INDIRECT_DATA_OID) || !inner->d.other || inner->d.other->type != V_ASN1_SEQUENCE ||
        !inner->d.other->value.sequence) {
        return refuse(SignatureProblem::unsupported_signature, "the signature is not an Authenticode signature");
    }
    // For a sequence, the generic value holds the complete encoding, header included. The outer
    // reader takes that header off and checks that nothing follows.
    const ASN1_STRING* sequence = inner->d.other->value.sequence;
    DerReader outer({sequence->data, std::size_t(sequence->length)});
    auto indirect_data = outer.next(V_ASN1_SEQUENCE);
    if (!indirect_data || !outer.at_end()) return malformed("unexpected signed content");
    // The signer's message digest covers the content without its SEQUENCE header.
    signature.signed_content.assign(indirect_data->contents.begin(), indirect_data->contents.end());
    if (auto read = read_indirect_data(indirect_data->contents, signature); !read) return std::unexpected(read.error());

    // Only accepted digests may be named (OpenSSL 3.0 also leaks memory on an unknown one).
    STACK_OF(X509_ALGOR)* digest_algorithms = p7->d.sign->md_algs;
    // With an empty or missing list the loop does not run, and the signer's own algorithm is still
    // checked below.
    for (int i = 0; i < sk_X509_ALGOR_num(digest_algorithms); ++i) {
        const X509_ALGOR* algorithm = sk_X509_ALGOR_value(digest_algorithms, i);
        if (!accepted_digest(OBJ_obj2nid(algorithm->algorithm))) {
            return refuse(SignatureProblem::unsupported_signature,
                          "digest algorithm " + digest_name(algorithm->algorithm));
        }
    }
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    // A single signer leaves no doubt about whose certificate the later checks are about.
    if (!signers || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return malformed("not exactly one signer");
    const PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
    if (!signer->digest_alg || !accepted_digest(OBJ_obj2nid(signer->digest_alg->algorithm))) {
        return refuse(
            SignatureProblem::unsupported_signature,
            "signer digest algorithm " + (signer->digest_alg ? digest_name(signer->digest_alg->algorithm) : "none"));
    }
    return signature;
}

Verdict<X509*> verify_signer_signature(const AuthenticodeSignature& signature) {
    PKCS7* p7 = signature.p7.get();
    // Looks the signer's certificate up among those carried in the signature. The returned stack
    // belongs to the caller, but the certificates in it still belong to p7.
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    if (!signers || sk_X509_num(signers) != 1) {
        sk_X509_free(signers);
        return refuse(SignatureProblem::untrusted_chain, "the signer's certificate is not in the signature");
    }
    X509* signer = sk_X509_value(signers, 0);
    // Frees the stack alone, not the certificate. The returned pointer therefore stays valid only
    // as long as `signature` keeps its p7.
    sk_X509_free(signers);

    // A read-only view of signed_content without a copy. These are the bytes without the SEQUENCE
    // header, which is what the signer's digest covers.
    std::unique_ptr<BIO, decltype(&BIO_free)> content(
        BIO_new_mem_buf(signature.signed_content.data(), int(signature.signed_content.size())), BIO_free);
    if (!content) return malformed("out of memory");
    // The chain is judged separately, against the configured roots and with its own reasons.
    if (PKCS7_verify(p7, nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY) != 1) {
        return refuse(SignatureProblem::content_changed,
                      "the signature does not match the signed data: " + openssl_error("verification failed"));
    }
    return signer;
}

}  // namespace zelvo::platform::signature
