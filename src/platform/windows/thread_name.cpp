#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/windows/win_text.hpp"

namespace zelvo::platform {

void set_current_thread_name(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on; look it up rather than require it.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set = reinterpret_cast<SetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    set(GetCurrentThread(), win::to_utf16(name).c_str());
}

}  // namespace zelvo::platform
