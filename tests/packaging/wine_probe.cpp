// What the packaging tests ask of Windows under Wine, from the Linux side:
//   wine_probe tray                 exit 0 when the program's icon is in the notification area
//   wine_probe file-version <exe>   prints the version resource's file version (a.b.c.d)
//   wine_probe add-root <cert.der>  adds a certificate to the user's trusted root store
//   wine_probe end-session          ends the session for the program's window as Windows does, and
//                                   prints how many milliseconds its WM_ENDSESSION took
//   wine_probe open-link <hive> <url>  opens a link as the shell does, with the scheme's class from
//                                   HKCU or HKLM\Software\Classes
//   wine_probe session-change <code> own|other  posts WM_WTSSESSION_CHANGE with that code (2 is
//                                   WTS_CONSOLE_DISCONNECT) for this session or another to the program's window

#include <windows.h>
#include <shellapi.h>
#include <wtsapi32.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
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

// Windows' HKEY_CLASSES_ROOT shows the user's classes over the machine's; Wine's shows the machine's
// only. Naming the scheme's class key makes the shell act on the registration under test.
int open_link(const std::wstring& hive, const wchar_t* url) {
    const std::wstring link = url;
    const auto colon = link.find(L':');
    if (colon == std::wstring::npos || (hive != L"HKCU" && hive != L"HKLM")) return 2;
    const std::wstring key = L"Software\\Classes\\" + link.substr(0, colon);
    HKEY scheme = nullptr;
    if (RegOpenKeyExW(hive == L"HKCU" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &scheme) !=
        ERROR_SUCCESS)
        return 1;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_CLASSKEY | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = url;
    info.nShow = SW_SHOWNORMAL;
    info.hkeyClass = scheme;
    const BOOL opened = ShellExecuteExW(&info);
    RegCloseKey(scheme);
    return opened ? 0 : 1;
}

}  // namespace

// As Windows tells the program's window of a session change: the code and the session it names.
int session_change(const wchar_t* code, const std::wstring& whose) {
    const HWND window = FindWindowExW(nullptr, nullptr, WINDOW_CLASS, nullptr);
    DWORD session = 0;
    if (!window || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return 1;
    if (whose == L"other") session += 1;
    return PostMessageW(window, WM_WTSSESSION_CHANGE, std::wcstoul(code, nullptr, 10), session) ? 0 : 1;
}

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"tray" && argc == 2) return tray();
    if (command == L"file-version" && argc == 3) return file_version(argv[2]);
    if (command == L"add-root" && argc == 3) return add_root(argv[2]);
    if (command == L"end-session" && argc == 2) return end_session();
    if (command == L"open-link" && argc == 4) return open_link(argv[2], argv[3]);
    if (command == L"session-change" && argc == 4) return session_change(argv[2], argv[3]);
    std::fputs(
        "usage: wine_probe tray | file-version <exe> | add-root <cert.der> | end-session | open-link <hive> <url> | "
        "session-change <code> own|other\n",
        stderr);
    return 2;
}
