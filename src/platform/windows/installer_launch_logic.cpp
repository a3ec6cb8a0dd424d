#include "platform/windows/installer_launch_logic.hpp"

namespace zelvo::platform {

std::wstring quote_argument(std::wstring_view argument) {
    const bool quote = argument.empty() || argument.find_first_of(L" \t") != std::wstring_view::npos;
    std::wstring out;
    if (quote) out += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            // The earlier backslashes are already in out, so adding as many again plus one doubles
            // them and escapes the quote: a\" becomes a\\\".
            if (c == L'"') out.append(backslashes + 1, L'\\');
            backslashes = 0;
        }
        out += c;
    }
    if (quote) {
        out.append(backslashes, L'\\');  // so the closing quote stays a quote
        out += L'"';
    }
    return out;
}

std::wstring installer_command_line(std::wstring_view package, std::wstring_view log_file) {
    return L"\"msiexec\" /i " + quote_argument(package) + L" /qn /norestart /l*v " + quote_argument(log_file);
}

}  // namespace zelvo::platform
