// What the packaging tests ask of Windows under Wine, from the Linux side:
//   wine_probe tray                 exit 0 when the program's icon is in the notification area
//   wine_probe file-version <exe>   prints the version resource's file version (a.b.c.d)
//   wine_probe add-root <cert.der>  adds a certificate to the user's trusted root store
//   wine_probe end-session          ends the session for the program's window as Windows does, and
//                                   prints how many milliseconds its WM_ENDSESSION took

#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows/tray_icon_logic.hpp"

namespace {

using namespace zelvo::platform::win_tray;

// Only an icon that is in the notification area can be modified.
int tray() {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, WINDOW_CLASS, nullptr))) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof(data);
        data.hWnd = window;
        data.uID = ICON_ID;
        if (Shell_NotifyIconW(NIM_MODIFY, &data)) return 0;
    }
    return 1;
}

int file_version(const wchar_t* exe) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe, &handle);
    if (size == 0) return 1;
    std::vector<unsigned char> info(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!GetFileVersionInfoW(exe, 0, size, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed)
        return 1;
    std::printf("%u.%u.%u.%u\n", unsigned(HIWORD(fixed->dwFileVersionMS)), unsigned(LOWORD(fixed->dwFileVersionMS)),
                unsigned(HIWORD(fixed->dwFileVersionLS)), unsigned(LOWORD(fixed->dwFileVersionLS)));
    return 0;
}

int add_root(const wchar_t* der_file) {
    std::ifstream in(der_file, std::ios::binary);
    const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store || der.empty()) return 1;
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), DWORD(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return added ? 0 : 1;
}

// Windows shows "is preventing sign-out" for a program that holds WM_ENDSESSION for 5 s.
int end_session() {
    const HWND window = FindWindowExW(nullptr, nullptr, WINDOW_CLASS, nullptr);
    if (!window) return 1;
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer) ||
        answer != TRUE)
        return 1;
    const ULONGLONG before = GetTickCount64();
    if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 60000, &answer))
        return 1;
    std::printf("%u\n", static_cast<unsigned>(GetTickCount64() - before));
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"tray" && argc == 2) return tray();
    if (command == L"file-version" && argc == 3) return file_version(argv[2]);
    if (command == L"add-root" && argc == 3) return add_root(argv[2]);
    if (command == L"end-session" && argc == 2) return end_session();
    std::fputs("usage: wine_probe tray | file-version <exe> | add-root <cert.der> | end-session\n", stderr);
    return 2;
}
