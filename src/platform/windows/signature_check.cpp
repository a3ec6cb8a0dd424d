/*
 * Decides whether a package is validly signed by the expected publisher. The path overload opens
 * the package and passes the open file to the other overload, which first lets WinVerifyTrust
 * judge the signature and only then compares the signer's common name with the policy. The
 * signer's certificate belongs to the verification state, so the TrustVerification object has to
 * outlive its use. A refusal carries both a problem kind and a readable text.
 */
#include "platform/signature_check.hpp"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "platform/windows/package_file.hpp"
#include "platform/windows/signature_check_logic.hpp"
#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

namespace {

using namespace signature;

// One WinVerifyTrust verification whose state is closed on every path.
class TrustVerification {
public:
    // Reads the open file, so the file checked is the file later started.
    explicit TrustVerification(const PackageFile& file) : path_(file.path().wstring()) {
        file_.cbStruct = sizeof file_;
        // This points into path_, and data_ in turn points at file_, so all three must stay in
        // place until the destructor has passed them to WinVerifyTrust again.
        file_.pcwszFilePath = path_.c_str();
        file_.hFile = file.native().handle;
        data_.cbStruct = sizeof data_;
        data_.dwUIChoice = WTD_UI_NONE;
        // Revocation is checked for the signer and its issuers; a package whose status cannot be
        // learned is refused and tried again at the next check.
        data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
        data_.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
        data_.dwUnionChoice = WTD_CHOICE_FILE;
        data_.pFile = &file_;
        data_.dwStateAction = WTD_STATEACTION_VERIFY;
    }
    ~TrustVerification() {
        // Without a verify call there is no state to close.
        if (!verified_) return;
        data_.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }
    // A copy would point at the first object's members and close the same state a second time.
    TrustVerification(const TrustVerification&) = delete;
    TrustVerification& operator=(const TrustVerification&) = delete;

    LONG verify() {
        // Set before the call, because a verification that ends in refusal also leaves state to
        // close.
        verified_ = true;
        return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
    }

    // The signer's own certificate, owned by the verification state.
    PCCERT_CONTEXT signer_certificate() const {
        // Needs a finished verify call, which fills hWVTStateData. Index 0 with FALSE picks the
        // first signer rather than a countersigner, and certificate 0 is the signer's own end of
        // the chain. A missing link gives null.
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
        if (!provider) return nullptr;
        CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
        if (!signer) return nullptr;
        CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(signer, 0);
        return certificate ? certificate->pCert : nullptr;
    }

private:
    std::wstring path_;
    GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WINTRUST_FILE_INFO file_{};
    WINTRUST_DATA data_{};
    bool verified_ = false;
};

// Every common name of the certificate's subject.
std::vector<std::wstring> subject_common_names(PCCERT_CONTEXT certificate) {
    std::vector<std::wstring> names;
    CERT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    const CERT_NAME_BLOB& subject = certificate->pCertInfo->Subject;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, subject.pbData, subject.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
        // An empty list is refused later, since signer_is_publisher wants exactly one name.
        return names;
    }
    // One RDN can hold several attributes, so both levels are walked; a second common name
    // anywhere makes the count 2 and the signer is refused.
    for (DWORD r = 0; r < info->cRDN; ++r) {
        const CERT_RDN& rdn = info->rgRDN[r];
        for (DWORD a = 0; a < rdn.cRDNAttr; ++a) {
            const CERT_RDN_ATTR& attribute = rdn.rgRDNAttr[a];
            if (attribute.pszObjId && std::strcmp(attribute.pszObjId, szOID_COMMON_NAME) == 0) {
                names.push_back(name_attribute_text(attribute.Value.pbData, attribute.Value.cbData));
            }
        }
    }
    // CRYPT_DECODE_ALLOC_FLAG had the decoder allocate info as a single block, names included; the
    // texts were copied out above.
    LocalFree(info);
    return names;
}

}  // namespace

std::expected<void, SignatureRefusal> verify_signature(const std::filesystem::path& package,
                                                       const SignaturePolicy& policy) {
    // Held open in this function until the verdict is returned, so the check reads through this
    // one handle.
    auto file = PackageFile::open(package);
    if (!file) {
        return std::unexpected(SignatureRefusal{SignatureProblem::unreadable_package,
                                                "the file cannot be opened: " + file.error().message()});
    }
    return verify_signature(*file, policy);
}

std::expected<void, SignatureRefusal> verify_signature(const PackageFile& package, const SignaturePolicy& policy) {
    TrustVerification verification(package);
    if (const LONG status = verification.verify(); status != ERROR_SUCCESS) {
        return std::unexpected(SignatureRefusal{problem_of_trust_result(status), describe_trust_result(status)});
    }
    const PCCERT_CONTEXT signer = verification.signer_certificate();
    if (!signer) {
        return std::unexpected(
            SignatureRefusal{SignatureProblem::untrusted_chain, "the signer's certificate is missing"});
    }
    const auto names = subject_common_names(signer);
    if (!signer_is_publisher(names, policy.publisher)) {
        // front() is read only when there is exactly one name; none and several share the other
        // wording.
        const std::string signer_name =
            names.size() == 1 ? zelvo::quoted(std::string_view(win::to_utf8(names.front()))) : "not named once";
        return std::unexpected(SignatureRefusal{
            SignatureProblem::other_publisher,
            "the signer is " + signer_name + ", expected " + zelvo::quoted(std::string_view(policy.publisher))});
    }
    return {};
}

}  // namespace zelvo::platform
