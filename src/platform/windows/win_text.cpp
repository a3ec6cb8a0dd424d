/*
 * Converts between UTF-8 and UTF-16 by calling the Windows function twice, once to measure and
 * once to fill. The error functions build on this: message_text fetches and trims the system's
 * wording, and error_from_code adds a fallback.
 */
#include "platform/windows/win_text.hpp"

#include <fmt/format.h>

namespace zelvo::platform::win {

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    // The explicit length lets the view lack a terminator, and keeps one out of the count.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

namespace {

std::optional<std::wstring> utf16_of(std::string_view utf8, DWORD flags) {
    // Windows rejects a zero length, so without this empty text would count as invalid in the
    // strict form.
    if (utf8.empty()) return std::wstring();
    const int units = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), int(utf8.size()), nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring out(std::size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, utf8.data(), int(utf8.size()), out.data(), units);
    return out;
}

}  // namespace

std::wstring to_utf16(std::string_view utf8) { return utf16_of(utf8, 0).value_or(std::wstring()); }

std::optional<std::wstring> to_utf16_strict(std::string_view utf8) { return utf16_of(utf8, MB_ERR_INVALID_CHARS); }

std::string message_text(DWORD code, HMODULE module) {
    wchar_t* text = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    // With ALLOCATE_BUFFER the function stores a new buffer's address in text, hence the cast.
    const DWORD length = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring_view view(text ? text : L"", text ? length : 0);
    while (!view.empty() && (view.back() == L'\n' || view.back() == L'\r' || view.back() == L' '))
        view.remove_suffix(1);
    auto message = to_utf8(view);
    // The view points into this buffer, so it is freed after the conversion.
    if (text) LocalFree(text);
    return message;
}

Error error_from_code(DWORD code) {
    auto message = message_text(code);
    if (message.empty()) message = fmt::format("Unknown error 0x{:08X}", static_cast<unsigned long>(code));
    return Error(std::move(message));
}

// Call it straight after the failing call, before another one overwrites the code.
Error last_error() { return error_from_code(GetLastError()); }

}  // namespace zelvo::platform::win
