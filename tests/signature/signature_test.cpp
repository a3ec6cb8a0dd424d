/*
 * Checks the verifier's verdicts on fixed packages: which it accepts, which problem a refusal
 * names and which text explains it. One table drives both the parameterised test and the
 * comparison with osslsigncode, so a new row takes part in both. The later tests vary the trusted
 * roots and the publisher, then follow a refusal through signature_verdict into the error and its
 * causes.
 */
#include <gtest/gtest.h>

#include <optional>

#include "auto_updater/installer_signature.hpp"
#include "base/constants.hpp"
#include "signature/fixtures.hpp"

namespace zelvo::testing {
namespace {

using platform::SignaturePolicy;
using platform::SignatureProblem;
namespace fs = std::filesystem;

struct Case {
    const char* package;
    std::optional<SignatureProblem> refused;  // nothing: accepted
    const char* detail = "";                  // a text the refusal's detail holds
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, a parameter would be reported as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.package; }

// Details are matched as substrings of the verifier's text. They matter most where rows share a
// problem: tampered.msi and signature-flipped.msi both give content_changed, and only the detail
// shows which check refused them.
const Case CASES[] = {
    {"signed.msi", std::nullopt},
    {"signed-sha384.msi", std::nullopt},
    {"signed-sha512.msi", std::nullopt},
    {"unsigned.msi", SignatureProblem::no_signature},
    {"tampered.msi", SignatureProblem::content_changed, "digest differs"},
    {"signature-flipped.msi", SignatureProblem::content_changed, "does not match the signed data"},
    {"other-publisher.msi", SignatureProblem::other_publisher, "\"Other Publisher\""},
    {"rogue.msi", SignatureProblem::untrusted_chain},
    {"no-codesigning.msi", SignatureProblem::wrong_usage, "code signing"},
    {"expired.msi", SignatureProblem::untrusted_chain, "expired"},
    {"signed-sha1.msi", SignatureProblem::unsupported_signature, "sha1"},
    {"signed-dse.msi", SignatureProblem::unsupported_signature, "MsiDigitalSignatureEx"},
    {"signed.exe", SignatureProblem::unreadable_package, "not a Windows Installer package"},
    {"truncated.msi", SignatureProblem::unreadable_package},
    {"random.msi", SignatureProblem::unreadable_package},
    {"empty.msi", SignatureProblem::unreadable_package},
    {"no-such-file.msi", SignatureProblem::unreadable_package},
};

struct FixturePackage : ::testing::TestWithParam<Case> {};

TEST_P(FixturePackage, GetsTheExpectedVerdict) {
    const Case& c = GetParam();
    // Without the fixtures, rows that expect unreadable_package could pass just because their file
    // is absent, so a known package is looked for first.
    ASSERT_TRUE(fs::exists(signature_fixture("signed.msi"))) << "run tests/fixtures/make-signature-fixtures first";
    const auto verdict = platform::verify_signature(signature_fixture(c.package), test_policy());
    if (!c.refused) {
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on an accepted verdict.
        EXPECT_TRUE(verdict.has_value()) << verdict.error().detail;
        return;
    }
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().problem, *c.refused) << verdict.error().detail;
    EXPECT_NE(verdict.error().detail.find(c.detail), std::string::npos) << verdict.error().detail;
}

INSTANTIATE_TEST_SUITE_P(Signature, FixturePackage, ::testing::ValuesIn(CASES), [](const auto& info) {
    std::string name = info.param.package;
    // GoogleTest allows only letters, digits and underscores here: signed-sha384.msi becomes
    // signed_sha384_msi. Package names must still differ after this replacement.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

// On integrity and chain, osslsigncode judges as we do; on who signed, and on the signature forms we
// refuse, it accepts what must not run.
TEST(SignatureAgreement, OsslsigncodeJudgesIntegrityAndChainAlike) {
    for (const Case& c : CASES) {
        if (std::string_view(c.package) == "no-such-file.msi") continue;
        SCOPED_TRACE(c.package);
        const auto tool = osslsigncode_verify(signature_fixture(c.package));
        ASSERT_TRUE(tool.has_value()) << "osslsigncode did not finish";
        // An empty optional equals none of these problems, so accepted rows go on to the next
        // branch. signed.exe is picked by name because its problem, unreadable_package, is one on
        // which the tool agrees for the other rows.
        const bool beyond_integrity_and_chain = c.refused == SignatureProblem::other_publisher ||
                                                c.refused == SignatureProblem::unsupported_signature ||
                                                std::string_view(c.package) == "signed.exe";
        if (beyond_integrity_and_chain) {
            EXPECT_EQ(*tool, ToolVerdict::accepted) << "osslsigncode alone would refuse this package too";
        } else if (!c.refused) {
            EXPECT_EQ(*tool, ToolVerdict::accepted);
        } else if (c.refused == SignatureProblem::unreadable_package) {
            EXPECT_EQ(*tool, ToolVerdict::unreadable);
        } else {
            // Left here are the rows for a missing signature, changed content, an untrusted chain
            // and wrong usage, which both must refuse.
            EXPECT_EQ(*tool, ToolVerdict::refused);
        }
    }
}

TEST(SignaturePolicy, PublisherMustMatchExactly) {
    // Near misses by case, a trailing space, a missing letter and a line feed show that the name
    // is neither folded, trimmed nor matched by prefix.
    for (const char* publisher : {"zelvo", "Zelvo ", "Zelv", "Zelvo\n", "", "Other Publisher"}) {
        SCOPED_TRACE(publisher);
        const auto verdict =
            platform::verify_signature(signature_fixture("signed.msi"), {signature_fixture("pki/root.crt"), publisher});
        ASSERT_FALSE(verdict.has_value());
        EXPECT_EQ(verdict.error().problem, SignatureProblem::other_publisher);
    }
    // The package that the table expects to be refused passes once its signer is the configured
    // publisher, so the policy alone made the difference.
    EXPECT_TRUE(platform::verify_signature(signature_fixture("other-publisher.msi"),
                                           {signature_fixture("pki/root.crt"), "Other Publisher"}));
}

TEST(SignaturePolicy, OnlyTheConfiguredRootsAreTrusted) {
    // A root with the trusted root's name but another key; an intermediate alone; no roots file.
    for (const char* roots : {"pki/rogue-root.crt", "pki/ca.crt", "pki/missing.crt"}) {
        SCOPED_TRACE(roots);
        const auto verdict =
            platform::verify_signature(signature_fixture("signed.msi"), {signature_fixture(roots), "Zelvo"});
        ASSERT_FALSE(verdict.has_value());
        // A roots file that is missing must end in a refusal too, not switch the chain check off.
        EXPECT_EQ(verdict.error().problem, SignatureProblem::untrusted_chain);
    }
    // The counterpart: rogue.msi fails under the test root only for its root, and passes when that
    // root is configured.
    EXPECT_TRUE(
        platform::verify_signature(signature_fixture("rogue.msi"), {signature_fixture("pki/rogue-root.crt"), "Zelvo"}));
}

TEST(InstallerSignature, RefusalSaysTheSignatureIsNotValidAndWhy) {
    const auto result = auto_updater::signature_verdict(
        platform::verify_signature(signature_fixture("other-publisher.msi"), test_policy()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "The installer's signature is not valid");
    // message() gives the outermost text alone, while report() adds the causes from the outside
    // in: first the description of the problem, then the verifier's detail.
    EXPECT_EQ(result.error().report(),
              "The installer's signature is not valid\n"
              "\n"
              "Caused by:\n"
              "    0: The package is signed by another publisher\n"
              "    1: the signer is \"Other Publisher\", expected \"Zelvo\"");
    EXPECT_TRUE(
        auto_updater::signature_verdict(platform::verify_signature(signature_fixture("signed.msi"), test_policy())));
}

TEST(InstallerSignature, BuiltInSettingsAreUsed) {
    // The test build trusts the system's roots, which never issued the test PKI.
    if (SIGNATURE_ROOT_FILE != "/etc/ssl/certs/ca-certificates.crt") GTEST_SKIP() << "other built-in roots";
    // Other built-in roots might include the test root and turn this verdict round, hence the skip
    // above.
    const auto result = auto_updater::signature_verdict(
        platform::verify_signature(signature_fixture("signed.msi"), auto_updater::built_in_signature_policy()));
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().cause(), nullptr);
    // Under the test root this package's chain holds, so an untrusted chain shows that the
    // built-in roots were the ones consulted. Comparing with describe() leaves the wording free to
    // change.
    EXPECT_EQ(result.error().cause()->message(), auto_updater::describe(SignatureProblem::untrusted_chain));
}

}  // namespace
}  // namespace zelvo::testing
