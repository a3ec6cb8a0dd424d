// The Windows installer launch: the command-line quoting, and Wine's msiexec started through
// CreateProcessW installing a per-user package.

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auto_updater/installer.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/installer_launch.hpp"
#include "platform/package_file.hpp"
#include "platform/windows/installer_launch_logic.hpp"

namespace zelvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InstallerCommandLine, QuotesWhatTheRuntimeWouldSplitOrMisread) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"C:\\Users\\me\\AppData\\Local\\Zelvo\\Zelvo Murek\\updates\\setup.msi",
         L"\"C:\\Users\\me\\AppData\\Local\\Zelvo\\Zelvo Murek\\updates\\setup.msi\""},
        {L"C:\\pkg\\setup.msi", L"C:\\pkg\\setup.msi"},
        {L"a\tb", L"\"a\tb\""},
        {L"", L"\"\""},
        {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
        {L"say \"hi\".msi", L"\"say \\\"hi\\\".msi\""},
        {L"a\\\"b", L"a\\\\\\\"b"},
        {L"C:\\\\server", L"C:\\\\server"},
    };
    for (const auto& [argument, quoted] : cases) EXPECT_EQ(quote_argument(argument), quoted);
    EXPECT_EQ(
        installer_command_line(L"C:\\Zelvo Murek\\updates\\setup.msi", L"C:\\Zelvo Murek\\logs\\install-1.0.0.log"),
        L"\"msiexec\" /i \"C:\\Zelvo Murek\\updates\\setup.msi\" /qn /norestart /l*v "
        L"\"C:\\Zelvo Murek\\logs\\install-1.0.0.log\"");
}

// Checks the quoting against the system's parser instead of a written expectation: what goes
// through quote_argument must come back unchanged.
TEST(InstallerCommandLine, ArgumentsSurviveTheSystemsOwnSplitting) {
    const wchar_t* arguments[] = {L"C:\\my dir\\", L"say \"hi\".msi", L"a\\\"b", L"", L"plain", L"t\tab"};
    for (const auto* argument : arguments) {
        // The leading word is needed because CommandLineToArgvW reads the program name by other
        // rules than the arguments after it.
        const std::wstring line = L"prog " + quote_argument(argument);
        int count = 0;
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(argv, nullptr);
        // Two parts mean that the argument was neither split nor lost; the empty string would
        // vanish here without its quotes.
        ASSERT_EQ(count, 2) << line.size();
        EXPECT_EQ(std::wstring(argv[1]), argument);
        // The array and its strings are one block, which the caller releases with LocalFree.
        LocalFree(argv);
    }
}

TEST(InstallerProgram, IsMsiexecInTheSystemFolder) {
    wchar_t folder[MAX_PATH];
    // On success the length excludes the terminating null, so it can size the string below; zero
    // means failure.
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(installer_program(), fs::path(std::wstring(folder, length)) / L"msiexec.exe");
}

// Wine sees the Unix root as drive Z:.
std::wstring windows_path(const char* unix_path) {
    // For example, /home/me/a.msi becomes Z:\home\me\a.msi.
    std::wstring path = L"Z:" + fs::path(unix_path).wstring();
    for (auto& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

// The package built by wixl next to this test.
std::wstring launch_test_package() { return windows_path(ZELVO_BINARY_DIR "/tests/auto_updater/launch test.msi"); }

TEST(StartInstaller, AMissingProgramIsTheSystemsError) {
    const auto package = PackageFile::open(launch_test_package());
    ASSERT_TRUE(package);
    const auto started = start_installer(L"C:\\no\\such\\msiexec.exe", *package, L"C:\\no\\such\\install.log", {});
    ASSERT_FALSE(started);
    EXPECT_FALSE(started.error().message().empty());
}

TEST(PackageFile, WhileOpenOthersMayReadButNotWriteOrReplaceIt) {
    const auto copy = fs::temp_directory_path() / L"zelvo package file test.msi";
    // The test works on a copy because it deletes the file at the end; overwriting copes with one
    // left by an earlier run.
    fs::copy_file(launch_test_package(), copy, fs::copy_options::overwrite_existing);
    {
        const auto package = PackageFile::open(copy);
        ASSERT_TRUE(package);
        // This reader shares reading alone, so it would also be refused if PackageFile held the
        // file with write access.
        const HANDLE reader =
            CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(reader, INVALID_HANDLE_VALUE);
        if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
        // The writer itself tolerates other readers and writers, so a refusal comes from the
        // sharing that the open package allows.
        const HANDLE writer = CreateFileW(copy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
        const auto other = fs::temp_directory_path() / L"zelvo other.msi";
        std::ofstream(other) << "another package";
        // Replacing or deleting a file needs delete access to it, which Windows refuses while an
        // open handle does not share deletion.
        EXPECT_FALSE(MoveFileExW(other.c_str(), copy.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_FALSE(DeleteFileW(copy.c_str()));
        fs::remove(other);
    }
    // The package was closed at the end of the block, so the same deletion now succeeds: the
    // handle was what prevented it.
    EXPECT_TRUE(DeleteFileW(copy.c_str()));
}

// Which changes of the package another process manages: write it, rename another file over it, delete it.
struct Changes {
    bool written = false, replaced = false, deleted = false;
    bool any() const { return written || replaced || deleted; }
};

// The order matters. The writer is closed before the move, as its own handle would block it, and
// the deletion comes last because it takes the file away. If the move succeeded, the deletion acts
// on the replacement.
Changes try_to_change(const fs::path& package) {
    Changes done;
    const HANDLE writer = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    done.written = writer != INVALID_HANDLE_VALUE;
    if (done.written) CloseHandle(writer);
    // The replacement is made one level above the package's folder, so that folder gains no extra
    // file.
    const auto other = package.parent_path().parent_path() / L"other.msi";
    std::ofstream(other) << "another package";
    done.replaced = MoveFileExW(other.c_str(), package.c_str(), MOVEFILE_REPLACE_EXISTING);
    // After a successful move there is nothing left here and remove does nothing; after a refused
    // one it clears the replacement away.
    fs::remove(other);
    done.deleted = DeleteFileW(package.c_str());
    return done;
}

TEST(HeldPackage, NobodyChangesItFromTheCheckUntilTheUpdaterLetsItGo) {
    const auto folder = fs::temp_directory_path() / L"zelvo held package";
    fs::remove_all(folder);
    fs::create_directories(folder / L"updates");
    const auto package = folder / L"updates" / L"setup.msi";
    fs::copy_file(launch_test_package(), package);
    std::string head(4, '\0');
    std::ifstream(package, std::ios::binary).read(head.data(), 4);

    Changes during_check{true, true, true};
    const auto_updater::InstallerLaunch launch{.program = windows_path(STAND_IN_INSTALLER),
                                               .open = open_shared_package,
                                               .verify_signature = [&](const PackageFile& file) -> Result<> {
                                                   during_check = try_to_change(file.path());
                                                   return {};
                                               },
                                               .start = start_installer};
    auto started = auto_updater::run_installer(package, launch, folder / L"install-1.0.0.log");
    ASSERT_TRUE(started) << started.error().report();
    ASSERT_TRUE(*started);
    EXPECT_FALSE(during_check.any());

    const auto read = fs::path(package.wstring() + L".read");
    for (int i = 0; i < 300 && !fs::exists(read); ++i) std::this_thread::sleep_for(100ms);
    std::string seen;
    std::getline(std::ifstream(read, std::ios::binary), seen, '\0');
    EXPECT_EQ(seen, head) << "the installer reads the held package";
    const auto while_installing = try_to_change(package);
    EXPECT_FALSE(while_installing.written);
    EXPECT_FALSE(while_installing.replaced);
    EXPECT_FALSE(while_installing.deleted);
    std::ofstream(fs::path(package.wstring() + L".go")) << "";

    started->reset();
    const auto let_go = try_to_change(package);
    EXPECT_TRUE(let_go.written);
    EXPECT_TRUE(let_go.replaced);
    EXPECT_TRUE(let_go.deleted);
    fs::remove_all(folder);
}

// Runs msiexec with `arguments` and waits for it: only to undo an earlier run of this test.
void run_and_wait(const std::wstring& arguments) {
    // CreateProcessW may write into the command line, so it gets a mutable string of its own.
    std::wstring line = L"\"msiexec\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(installer_program().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return;
    // Waits two minutes at most; closing the handles afterwards does not end a process that is
    // still running.
    WaitForSingleObject(process.hProcess, 120'000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

TEST(StartInstaller, MsiexecInstallsAPerUserPackageSilently) {
    const std::wstring package = launch_test_package();
    const auto local = local_app_data_dir();
    ASSERT_TRUE(local);
    const auto marker = *local / L"ZelvoLaunchTest" / L"marker.txt";
    if (fs::exists(marker)) run_and_wait(L"/x " + quote_argument(package) + L" /qn");
    fs::remove(marker);
    const auto log = fs::temp_directory_path() / L"zelvo launch test.log";
    fs::remove(log);

    {
        const auto file = PackageFile::open(package);
        ASSERT_TRUE(file);
        // Its end is heard after this test (Wine's msiexec lingers half a minute after its work); the
        // self-update chain shows the logged exit code.
        ASSERT_TRUE(start_installer(installer_program(), *file, log, {}));
    }
    for (int i = 0; i < 600 && !fs::exists(marker); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(marker)) << marker.string();
    EXPECT_TRUE(fs::exists(log)) << "no installer log at " << log.string();
}

}  // namespace
}  // namespace zelvo::platform
