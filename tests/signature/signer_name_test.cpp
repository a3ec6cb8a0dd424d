#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "platform/windows/signature_check_logic.hpp"
#include "support/temp_dir.hpp"

#include <windows.h>
#include <wintrust.h>

namespace zelvo::testing {
namespace {

using platform::SignatureProblem;
using platform::signature::problem_of_trust_result;
using platform::signature::signer_is_publisher;

struct NameCase {
    std::vector<std::wstring> common_names;
    const char* publisher;
    bool matches;
};

TEST(SignerName, OnlyTheExactPublisherMatches) {
    const NameCase cases[] = {
        {{L"Zelvo"}, "Zelvo", true},
        {{L"\u017Delvo s.r.o."},
         "\xC5\xBD"
         "elvo s.r.o.",
         true},                        // non-ASCII, compared after UTF-8 decoding
        {{L"zelvo"}, "Zelvo", false},  // case counts
        {{L"Zelvo "}, "Zelvo", false},
        {{L"Zelvo Ltd"}, "Zelvo", false},  // a prefix is not the name
        {{L"Zelv"}, "Zelvo", false},
        {{std::wstring(L"Zelvo\0evil", 10)}, "Zelvo", false},  // an embedded NUL does not end the name
        {{L"Zelvo", L"Zelvo"}, "Zelvo", false},                // two common names: ambiguous
        {{L"Other", L"Zelvo"}, "Zelvo", false},
        {{}, "Zelvo", false},              // no common name
        {{L""}, "", false},                // an empty publisher matches nothing
        {{L"Zelvo"}, "Zel\xFFvo", false},  // a publisher that is not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.publisher);
        EXPECT_EQ(signer_is_publisher(c.common_names, c.publisher), c.matches);
    }
}

TEST(SignerName, NameAttributeTextKeepsInnerNuls) {
    using platform::signature::name_attribute_text;
    const wchar_t counted[] = L"Zelvo";  // with its terminator
    EXPECT_EQ(name_attribute_text(counted, sizeof counted), L"Zelvo");
    EXPECT_EQ(name_attribute_text(counted, sizeof counted - sizeof(wchar_t)), L"Zelvo");
    const wchar_t inner[] = L"Zelvo\0evil";
    EXPECT_EQ(name_attribute_text(inner, sizeof inner), std::wstring(L"Zelvo\0evil", 10));
    EXPECT_FALSE(signer_is_publisher(std::vector{name_attribute_text(inner, sizeof inner)}, "Zelvo"));
    EXPECT_EQ(name_attribute_text(nullptr, 0), L"");
}

TEST(SignerName, TrustResultsNameTheirReason) {
    const std::pair<HRESULT, SignatureProblem> cases[] = {
        {TRUST_E_NOSIGNATURE, SignatureProblem::no_signature},
        {TRUST_E_BAD_DIGEST, SignatureProblem::content_changed},
        {CERT_E_UNTRUSTEDROOT, SignatureProblem::untrusted_chain},
        {CERT_E_CHAINING, SignatureProblem::untrusted_chain},
        {CERT_E_EXPIRED, SignatureProblem::untrusted_chain},
        {CERT_E_REVOKED, SignatureProblem::untrusted_chain},
        {TRUST_E_EXPLICIT_DISTRUST, SignatureProblem::untrusted_chain},
        {CERT_E_WRONG_USAGE, SignatureProblem::wrong_usage},
        {TRUST_E_SUBJECT_FORM_UNKNOWN, SignatureProblem::unreadable_package},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), SignatureProblem::unreadable_package},
        {E_FAIL, SignatureProblem::untrusted_chain},
    };
    for (const auto& [status, problem] : cases) {
        SCOPED_TRACE(status);
        EXPECT_EQ(problem_of_trust_result(status), problem);
    }
}

// Wine's WinVerifyTrust is no judge of signatures; this checks the plumbing around it.
TEST(SignerName, PackagesWithoutASignatureAreRefused) {
    TempDir dir;
    std::ofstream(dir / "not-a-package.msi") << "plain text, no signature";
    // A missing package is refused before WinVerifyTrust: the check reads the file it opened.
    const std::pair<const char*, const char*> cases[] = {{"not-a-package.msi", "WinVerifyTrust result 0x"},
                                                         {"missing.msi", "the file cannot be opened: "}};
    for (const auto& [name, detail] : cases) {
        SCOPED_TRACE(name);
        const auto verdict = platform::verify_signature(dir / name, {{}, "Zelvo"});
        ASSERT_FALSE(verdict.has_value());
        EXPECT_NE(verdict.error().detail.find(detail), std::string::npos) << verdict.error().detail;
    }
}

// Wine's WinVerifyTrust accepts packages under any root; past it, the signer's name is read from the
// verification state and compared.
TEST(SignerName, SignerIsReadFromTheVerifiedPackage) {
    const auto fixtures = std::filesystem::path(ZELVO_BINARY_DIR) / "signature-fixtures";
    const auto verdict = platform::verify_signature(fixtures / "other-publisher.msi", {{}, "Zelvo"});
    ASSERT_FALSE(verdict.has_value());
    if (verdict.error().problem != SignatureProblem::other_publisher) {
        GTEST_SKIP() << "this WinVerifyTrust refuses the test PKI: " << verdict.error().detail;
    }
    EXPECT_EQ(verdict.error().detail, "the signer is \"Other Publisher\", expected \"Zelvo\"");
    EXPECT_TRUE(platform::verify_signature(fixtures / "other-publisher.msi", {{}, "Other Publisher"}));
}

}  // namespace
}  // namespace zelvo::testing
