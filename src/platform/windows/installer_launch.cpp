#include "platform/installer_launch.hpp"

#include <windows.h>


#include "platform/windows/installer_command_line.hpp"
#include "platform/windows/win_text.hpp"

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

std::wstring installer_command_line(std::wstring_view package) {
    return L"\"msiexec\" /i " + quote_argument(package) + L" /qn /norestart";
}

std::filesystem::path installer_program() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return L"msiexec.exe";  // CreateProcessW then reports the failure
    return std::filesystem::path(std::wstring(folder, length)) / L"msiexec.exe";
}

// The package stays open (shared for reading only) in the caller until this returns, so the file
// checked is the file msiexec is given.
Result<> start_installer(const std::filesystem::path& program, const PackageFile& package) {
    std::wstring command_line = installer_command_line(package.path().native());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return std::unexpected(win::last_error());
    // Let go of it at once: never waited for, never ended.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

}  // namespace zelvo::platform
