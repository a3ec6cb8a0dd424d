/*
 * Turns raw results of the Windows trust calls into decisions and text: attribute bytes into a
 * name, names into a yes or no about the publisher, and a status code into a refusal reason and a
 * message.
 */
#include "platform/windows/signature_check_logic.hpp"

#include <windows.h>
#include <wintrust.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform::signature {

std::wstring name_attribute_text(const void* data, std::size_t bytes) {
    // Whole characters only: 10 bytes give 5, and an odd last byte is dropped.
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    if (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}

bool signer_is_publisher(std::span<const std::wstring> common_names, std::string_view publisher) {
    const auto expected = win::to_utf16_strict(publisher);
    // A publisher that is empty or does not convert matches nobody, whatever the certificate says.
    if (!expected || expected->empty() || common_names.size() != 1) return false;
    return common_names.front() == *expected;
}

SignatureProblem problem_of_trust_result(long status) {
    const auto result = HRESULT(status);
    if (result == TRUST_E_NOSIGNATURE) return SignatureProblem::no_signature;
    if (result == TRUST_E_BAD_DIGEST) return SignatureProblem::content_changed;
    if (result == CERT_E_WRONG_USAGE || result == CERT_E_PURPOSE) return SignatureProblem::wrong_usage;
    // Win32 errors are compared in their HRESULT form: ERROR_ACCESS_DENIED, 5, becomes 0x80070005.
    if (result == TRUST_E_SUBJECT_FORM_UNKNOWN || result == CRYPT_E_FILE_ERROR ||
        result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || result == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
        result == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) || result == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)) {
        return SignatureProblem::unreadable_package;
    }
    // Untrusted or distrusted roots, broken or expired chains, revocation and everything else.
    return SignatureProblem::untrusted_chain;
}

std::string describe_trust_result(long status) {
    char code[16];
    // The cast shows a negative status as its usual code, such as 0x800B0100 for
    // TRUST_E_NOSIGNATURE; with the NUL that takes 11 of the 16 characters.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    const std::string message = win::message_text(DWORD(status));
    return message.empty() ? "WinVerifyTrust result " + std::string(code)
                           : "WinVerifyTrust result " + std::string(code) + ": " + message;
}

}  // namespace zelvo::platform::signature
