#include "platform/thread_name.hpp"

#include <windows.h>

#include <string>

namespace zelvo::platform {

void set_current_thread_name(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    const std::string narrow(name);
    set(GetCurrentThread(), std::wstring(narrow.begin(), narrow.end()).c_str());
}

}  // namespace zelvo::platform
