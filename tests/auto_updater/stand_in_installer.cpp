// A stand-in for msiexec: started as "msiexec /i <package> ...", it opens the package for reading
// as an installer does, writes its first bytes (or the refusal) to <package>.read, and runs until
// <package>.go exists (30 s at most).

#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const std::wstring package = argv[2];
    std::string seen = "refused";
    const HANDLE file = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char head[4] = {};
        DWORD read = 0;
        ReadFile(file, head, sizeof(head), &read, nullptr);
        seen.assign(head, read);
        CloseHandle(file);
    }
    const std::wstring result = package + L".read";
    const HANDLE out = CreateFileW((result + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(out, seen.data(), static_cast<DWORD>(seen.size()), &written, nullptr);
    CloseHandle(out);
    MoveFileExW((result + L".tmp").c_str(), result.c_str(), MOVEFILE_REPLACE_EXISTING);
    for (int i = 0; i < 300 && GetFileAttributesW((package + L".go").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(100);
    return 0;
}
