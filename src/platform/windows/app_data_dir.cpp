/*
 * Asks Windows for the user's local application data folder and for the running program's file
 * name, without folder or extension, as UTF-8.
 */
#include "platform/app_data_dir.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace zelvo::platform {

namespace fs = std::filesystem;

Result<fs::path> local_app_data_dir() {
    PWSTR raw = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
    std::optional<fs::path> path;
    // The path copies the text, so it outlives the buffer freed next.
    if (SUCCEEDED(hr) && raw) path = fs::path(raw);
    CoTaskMemFree(raw);  // released whether the call succeeded or not
    if (!path) return fail("Failed to get local app data directory");
    return *path;
}

std::optional<std::string> program_base_name() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(std::size(buffer)));
    // A result as long as the buffer means the path was cut off, and its stem could be wrong.
    if (n == 0 || n >= std::size(buffer)) return std::nullopt;
    const auto stem = fs::path(std::wstring(buffer, n)).stem().u8string();
    if (stem.empty()) return std::nullopt;
    return std::string(stem.begin(), stem.end());
}

}  // namespace zelvo::platform
