#include "platform/instance_lock.hpp"

#include <windows.h>

#include <system_error>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

Result<InstanceLock> lock_instance(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    const auto file = data_dir / INSTANCE_LOCK_FILE_NAME;
    if (ec)
        return fail("Failed to create the data folder", ec.category() == std::system_category()
                                                            ? win::error_from_code(DWORD(ec.value()))
                                                            : Error::from(ec));
    // No sharing: while our handle is open every other open of the file fails. Not inheritable, so
    // the installer we start cannot keep it after we end.
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return InstanceLock::HeldByAnother;
        return fail("Failed to open the instance lock file", win::error_from_code(error));
    }
    return InstanceLock::Taken;  // the handle stays open: the lock goes with the process
}

}  // namespace zelvo::platform
