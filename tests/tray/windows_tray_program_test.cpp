// The whole Windows program under Wine: its icon reaches the notification area, and a posted "Exit"
// command, taskkill and the end of the session end it in order; a second start leaves it alone.
// Wine's notification area needs an X display (Xvfb in CI).

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/windows/tray_icon_logic.hpp"
#include "support/log_lines.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/version_request.hpp"
#include "support/wait.hpp"

namespace zelvo::platform::win_tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelvo::testing::wait_until;

std::wstring program_path() {
    std::wstring path = L"Z:";  // Wine's drive for the Unix root
    for (char c : std::string(ZELVO_BINARY_DIR) + "/zelvo-murek.exe") path += c == '/' ? L'\\' : wchar_t(c);
    return path;
}

fs::path local_app_data() {
    PWSTR dir = nullptr;
    SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &dir);
    fs::path path(dir ? dir : L"");
    CoTaskMemFree(dir);
    return path;
}

fs::path log_file() { return zelvo::testing::current_log_file(local_app_data()); }

HWND tray_window_of(DWORD pid) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, WINDOW_CLASS, nullptr))) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid) return window;
    }
    return nullptr;
}

// Only an icon that is in the notification area can be modified.
bool icon_shown(HWND window) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    data.uID = ICON_ID;
    return Shell_NotifyIconW(NIM_MODIFY, &data);
}

// The program's open popup menu (the system's menu window class), if any.
bool menu_open(DWORD pid) {
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, L"#32768", nullptr))) {
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == pid && IsWindowVisible(window)) return true;
    }
    return false;
}

struct Process {
    PROCESS_INFORMATION info{};
    ~Process() {
        if (info.hProcess) {
            if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 9);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
    }
    // The exit code once ended within `timeout`, else nothing.
    std::optional<DWORD> wait(DWORD timeout_ms) const {
        if (WaitForSingleObject(info.hProcess, timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 1234;
        GetExitCodeProcess(info.hProcess, &code);
        return code;
    }
};

// Starts `application` (found from the command line when null) with `command_line`; with
// `stderr_file`, its standard error goes there.
bool start(Process& process, const wchar_t* application, std::wstring command_line, const fs::path& stderr_file = {}) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    HANDLE error_out = nullptr;
    if (!stderr_file.empty()) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        error_out = CreateFileW(stderr_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdError = error_out;
    }
    const bool started = CreateProcessW(application, command_line.data(), nullptr, nullptr, error_out != nullptr, 0,
                                        nullptr, nullptr, &startup, &process.info);
    if (error_out) CloseHandle(error_out);
    return started;
}

// This run's records, from its banner on: both workers' own stop lines, then the main thread's two, last.
void expect_ended_in_order() { zelvo::testing::expect_orderly_shutdown(zelvo::testing::read_log(log_file())); }

// The program started and its icon shown.
struct RunningProgram : ::testing::Test {
    Process process;
    HWND window = nullptr;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "Wine's notification area needs an X display";
        ASSERT_TRUE(start(process, program_path().c_str(), L"\"" + program_path() + L"\""));
        ASSERT_TRUE(
            wait_until([&] { return (window = tray_window_of(process.info.dwProcessId)) != nullptr; }, 30s, 50ms));
        ASSERT_TRUE(wait_until([&] { return icon_shown(window); }, 10s, 50ms))
            << "the icon never reached the notification area";
    }
};

TEST_F(RunningProgram, TaskkillWithoutForceEndsItInOrder) {
    Process taskkill;
    ASSERT_TRUE(start(taskkill, nullptr, L"taskkill.exe /im zelvo-murek.exe"));
    EXPECT_EQ(taskkill.wait(30000), 0u);
    ASSERT_EQ(process.wait(30000), 0u) << "WM_CLOSE did not end the program with exit code 0";
    EXPECT_FALSE(icon_shown(window)) << "the icon outlived the program";
    expect_ended_in_order();
}

TEST_F(RunningProgram, TheEndOfTheSessionEndsItInOrderBeforeWmEndSessionReturns) {
    DWORD_PTR answer = 0;
    ASSERT_TRUE(
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 10000, &answer));
    EXPECT_EQ(answer, DWORD_PTR(TRUE));
    ASSERT_TRUE(
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 60000, &answer));
    // Windows may end the process as soon as WM_ENDSESSION has returned: the log is complete already.
    expect_ended_in_order();
    ASSERT_EQ(process.wait(30000), 0u);
}

TEST_F(RunningProgram, ASecondStartEndsAtOnceAndLeavesTheFirstOneAlone) {
    ASSERT_TRUE(wait_until([] { return zelvo::testing::request_program_version() == APP_VERSION; }, 10s, 50ms));
    const auto log_before = zelvo::testing::read_file(log_file());
    const auto stderr_file = fs::temp_directory_path() / "zelvo-second-start.txt";
    Process second;
    ASSERT_TRUE(start(second, program_path().c_str(), L"\"" + program_path() + L"\"", stderr_file));
    ASSERT_EQ(second.wait(20000), 0u);
    auto message = zelvo::testing::read_file(stderr_file);
    fs::remove(stderr_file);
    const auto already_running = fmt::format("{} is already running", PRODUCT_NAME);
    EXPECT_TRUE(message == already_running + "\r\n" || message == already_running + "\n") << message;
    EXPECT_EQ(zelvo::testing::read_file(log_file()), log_before) << "the first instance's log file was touched";

    // The first one runs on: it serves, and its own Exit still ends it in order.
    EXPECT_EQ(zelvo::testing::request_program_version(), APP_VERSION);
    EXPECT_TRUE(icon_shown(window));
    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(EXIT_COMMAND, 0), 0));
    ASSERT_EQ(process.wait(30000), 0u);
    expect_ended_in_order();
}

// What makes a second start: another instance, never another handle on a file of the data folder (a
// virus scan or a backup holding the lock file of an earlier version, unshared).
TEST(WindowsTrayProgram, AnotherHandleOnTheLockFileDoesNotStopAStartButASecondInstanceStillIsOne) {
    if (!std::getenv("DISPLAY")) FAIL() << "Wine's notification area needs an X display";
    const auto data_dir = zelvo::testing::program_data_dir(local_app_data());
    fs::create_directories(data_dir);
    const HANDLE scan = CreateFileW((data_dir / "instance.lock").c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(scan, INVALID_HANDLE_VALUE);
    struct Close {
        HANDLE handle;
        ~Close() { CloseHandle(handle); }
    } close{scan};

    Process first;
    ASSERT_TRUE(start(first, program_path().c_str(), L"\"" + program_path() + L"\""));
    HWND window = nullptr;
    ASSERT_TRUE(wait_until([&] { return (window = tray_window_of(first.info.dwProcessId)) != nullptr; }, 30s, 50ms))
        << "the program did not start; ended with " << first.wait(0).value_or(1234);
    ASSERT_TRUE(wait_until([] { return zelvo::testing::request_program_version() == APP_VERSION; }, 10s, 50ms));

    const auto stderr_file = fs::temp_directory_path() / "zelvo-second-start-beside-a-scan.txt";
    Process second;
    ASSERT_TRUE(start(second, program_path().c_str(), L"\"" + program_path() + L"\"", stderr_file));
    ASSERT_EQ(second.wait(20000), 0u);
    const auto message = zelvo::testing::read_file(stderr_file);
    fs::remove(stderr_file);
    EXPECT_NE(message.find(fmt::format("{} is already running", PRODUCT_NAME)), std::string::npos) << message;

    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(EXIT_COMMAND, 0), 0));
    ASSERT_EQ(first.wait(30000), 0u);
    expect_ended_in_order();
}

TEST(WindowsTrayProgram, IconIsAddedComesBackOpensItsMenuAndAPostedExitEndsTheProgramInOrder) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "Wine's notification area needs an X display";
    const auto program = program_path();
    std::wstring command = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    Process process;
    ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process.info));

    HWND window = nullptr;
    ASSERT_TRUE(wait_until([&] { return (window = tray_window_of(process.info.dwProcessId)) != nullptr; }, 30s, 50ms));
    EXPECT_FALSE(IsWindowVisible(window));
    ASSERT_TRUE(wait_until([&] { return icon_shown(window); }, 10s, 50ms))
        << "the icon never reached the notification area";

    // A restarted taskbar has lost every icon and announces itself: the icon comes back.
    NOTIFYICONDATAW lost{};
    lost.cbSize = sizeof(lost);
    lost.hWnd = window;
    lost.uID = ICON_ID;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &lost));
    ASSERT_FALSE(icon_shown(window));
    PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(wait_until([&] { return icon_shown(window); }, 10s, 50ms)) << "not added again after TaskbarCreated";

    // What the shell sends for mouse actions on the icon: only the right-button release opens the menu.
    const DWORD pid = process.info.dwProcessId;
    PostMessageW(window, WM_TRAY_CALLBACK, ICON_ID, WM_LBUTTONUP);
    PostMessageW(window, WM_TRAY_CALLBACK, ICON_ID, WM_LBUTTONDBLCLK);
    EXPECT_FALSE(wait_until([&] { return menu_open(pid); }, 1s, 50ms)) << "a left click opened the menu";
    PostMessageW(window, WM_TRAY_CALLBACK, ICON_ID, WM_RBUTTONUP);
    EXPECT_TRUE(wait_until([&] { return menu_open(pid); }, 10s, 50ms)) << "a right click opened no menu";
    SendMessageTimeoutW(window, WM_CANCELMODE, 0, 0, SMTO_ABORTIFHUNG, 5000, nullptr);  // as a click elsewhere
    EXPECT_TRUE(wait_until([&] { return !menu_open(pid); }, 10s, 50ms));

    ASSERT_TRUE(PostMessageW(window, WM_COMMAND, MAKEWPARAM(EXIT_COMMAND, 0), 0));
    ASSERT_EQ(WaitForSingleObject(process.info.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 1234;
    GetExitCodeProcess(process.info.hProcess, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(icon_shown(window)) << "the icon outlived the program";

    expect_ended_in_order();
}

}  // namespace
}  // namespace zelvo::platform::win_tray
