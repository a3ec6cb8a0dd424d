#include "platform/instance_lock.hpp"

#include <windows.h>

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform {
namespace {

// The lock is a named mutex in this session's namespace, not an unshared open of a file: any other
// open of such a file (a virus scan, a backup, the indexer) would make a start fail as if the program
// ran. Named after the data folder, case-folded as Windows compares paths; a hash, since a mutex name
// holds no backslash and at most MAX_PATH characters.
std::wstring mutex_name(const std::filesystem::path& data_dir) {
    std::wstring folded = data_dir.native();
    CharUpperBuffW(folded.data(), DWORD(folded.size()));
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const wchar_t unit : folded) {
        hash ^= std::uint16_t(unit);
        hash *= 1099511628211ull;
    }
    return win::to_utf16(fmt::format("Local\\Zelvo Murek {:016x}", hash));
}

}  // namespace

Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec)
        return fail("Failed to create the data folder", ec.category() == std::system_category()
                                                            ? win::error_from_code(DWORD(ec.value()))
                                                            : Error::from(ec));
    // Not inheritable, so the installer we start cannot keep it after we end. The handle stays open:
    // the mutex goes with the process.
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name(data_dir).c_str());
    const DWORD error = GetLastError();
    if (!mutex) return fail("Failed to create the instance mutex", win::error_from_code(error));
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return InstanceLock::HeldByAnother;
    }
    return InstanceLock::Taken;
}

}  // namespace zelvo::platform
