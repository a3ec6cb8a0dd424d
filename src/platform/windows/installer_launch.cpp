#include "platform/installer_launch.hpp"

#include <windows.h>

#include <system_error>
#include <thread>

#include "platform/windows/installer_launch_logic.hpp"
#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

std::filesystem::path installer_program() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return L"msiexec.exe";  // CreateProcessW then reports the failure
    return std::filesystem::path(std::wstring(folder, length)) / L"msiexec.exe";
}

// The package stays open (shared for reading only) in the caller until this returns, so the file
// checked is the file msiexec is given.
Result<> start_installer(const std::filesystem::path& program, const PackageFile& package,
                         const std::filesystem::path& log_file, InstallerEnded ended) {
    std::wstring command_line = installer_command_line(package.path().native(), log_file.native());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return std::unexpected(win::last_error());
    // Never waited for, never ended: a thread of its own hears of its end.
    CloseHandle(process.hThread);
    try {
        std::thread([handle = process.hProcess, ended = std::move(ended)] {
            DWORD code = 0;
            const bool known =
                WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(handle, &code);
            CloseHandle(handle);
            if (known && ended) ended(static_cast<int>(code));
        }).detach();
    } catch (const std::system_error&) {
        CloseHandle(process.hProcess);  // its end goes unheard; it still runs
    }
    return {};
}

}  // namespace zelvo::platform
