// One program's sound on Windows, its plain logic: which program a process belongs to, the programs
// the audio sessions name and their ids, and the capture's refusal of a program that has ended.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "platform/shared/application_table.hpp"
#include "platform/windows/wasapi_application_logic.hpp"
#include "platform/windows/wasapi_capture_source.hpp"

namespace zelvo::platform::wasapi {
namespace {

constexpr DWORD SELF = 900;

// A machine's processes: explorer starts a browser (main process, audio service, a helper of another
// binary with a browser child), a player and this program; another user runs the same browser.
struct Machine {
    std::map<DWORD, ProcessEntry> processes{
        {4, {0, 1, L"", false}},
        {100, {4, 10, L"C:\\Windows\\explorer.exe", true}},
        {200, {100, 20, L"C:\\Apps\\Browser\\browser.exe", true}},
        {210, {200, 21, L"c:\\apps\\browser\\BROWSER.EXE", true}},  // the audio service
        {220, {200, 22, L"C:\\Apps\\Browser\\crashpad.exe", true}},
        {230, {220, 23, L"C:\\Apps\\Browser\\browser.exe", true}},
        {300, {100, 30, L"C:\\Apps\\player.exe", true}},
        {310, {777, 31, L"C:\\Apps\\player.exe", true}},  // its parent has ended: 777 is a later process
        {777, {100, 40, L"C:\\Apps\\player.exe", true}},
        {400, {100, 50, L"C:\\Apps\\Browser\\browser.exe", false}},  // another user's
        {410, {400, 51, L"C:\\Apps\\Browser\\browser.exe", false}},
        {500, {400, 52, L"C:\\Apps\\Browser\\browser.exe", true}},  // ours, under another user's
        {600, {100, 60, L"", true}},                                // its image unreadable
        {610, {600, 61, L"", true}},
        {SELF, {100, 90, L"C:\\Apps\\zelvo-murek.exe", true}},
        {910, {SELF, 91, L"C:\\Apps\\Browser\\browser.exe", true}},  // a page's browser we started
        {920, {921, 92, L"C:\\Apps\\loop.exe", true}},               // a broken table's cycle
        {921, {920, 92, L"C:\\Apps\\loop.exe", true}},
    };
    ProcessLookup lookup() const {
        return [this](DWORD pid) -> std::optional<ProcessEntry> {
            const auto found = processes.find(pid);
            if (found == processes.end()) return std::nullopt;
            return found->second;
        };
    }
};

TEST(WindowsProgramOf, IsTheTopmostOfTheUnbrokenLineRunningTheSameBinary) {
    const Machine machine;
    struct Case {
        DWORD pid;
        std::optional<ProgramRoot> root;
        const char* why;
    } cases[] = {
        {210, ProgramRoot{200, 20}, "the audio service belongs to the browser's main process (case aside)"},
        {200, ProgramRoot{200, 20}, "the main process is its own root"},
        {230, ProgramRoot{230, 23}, "another binary between them breaks the line"},
        {310, ProgramRoot{310, 31}, "a parent id that started later is not its parent"},
        {500, ProgramRoot{500, 52}, "another user's process is never the root"},
        {610, ProgramRoot{610, 61}, "an unreadable image climbs no further"},
        {920, ProgramRoot{921, 92}, "a cycle ends"},
        {410, std::nullopt, "another user's process"},
        {SELF, std::nullopt, "this program"},
        {910, std::nullopt, "this program's own tree"},
        {4242, std::nullopt, "a process gone"},
        {0, std::nullopt, "the idle process"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_of(c.pid, SELF, machine.lookup()), c.root) << c.why;
}

TEST(WindowsProgramKey, RoundTripsAndRefusesWhatItNeverWrote) {
    const ProgramRoot root{4294967295u, 133'000'000'000'000'000ull};
    EXPECT_EQ(ProgramRoot::from_key(root.key()), root);
    for (const char* key : {"", "12", "a:1", "1:2x", "1:", ":2", "4294967296:1", "1:-2"})
        EXPECT_EQ(ProgramRoot::from_key(key), std::nullopt) << key;
}

TEST(WindowsApplicationList, NamesOneEntryPerProgramAndLeavesOutWhatNamesNone) {
    const Machine machine;
    const std::vector<AudioSession> sessions = {
        {0, true, false, true},      // the system sounds
        {210, false, false, false},  // the browser's audio service, paused on one output
        {300, false, false, true},   // the player
        {0, false, true, true},      // a session of several processes
        {410, false, false, true},   // another user's browser
        {910, false, false, true},   // this program's page
        {230, false, false, true},   // the crash handler's browser: a program of its own
        {200, false, false, true},   // the browser again, playing on another output
    };
    std::vector<std::wstring> named;
    const auto streams = program_streams(sessions, SELF, machine.lookup(), [&](const std::wstring& binary) {
        named.push_back(binary);
        return program_name(L"", binary);
    });
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams[0].program, (ProgramRoot{200, 20}).key());
    EXPECT_EQ(named[0], L"C:\\Apps\\Browser\\browser.exe") << "the root's binary names the program";
    EXPECT_FALSE(streams[0].playing);

    ApplicationTable table([n = 0]() mutable { return "id" + std::to_string(++n); });
    const auto applications = table.list(streams, [](const std::string&) { return false; });
    using audio_capture::Application;
    EXPECT_THAT(applications,
                ::testing::ElementsAre(Application{"id1", "browser.exe", true}, Application{"id2", "player.exe", true},
                                       Application{"id3", "browser.exe", true}));
    EXPECT_EQ(table.program_of("id2"), (ProgramRoot{300, 30}).key());
}

TEST(WindowsProgramName, IsTheFileDescriptionElseTheFileName) {
    EXPECT_EQ(program_name(L"  Contoso Meeting\t", L"C:\\Apps\\meet.exe"), "Contoso Meeting");
    EXPECT_EQ(program_name(L"Lecteur \u00e9l\u00e9gant", L"C:\\Apps\\player.exe"), "Lecteur \xc3\xa9l\xc3\xa9gant");
    EXPECT_EQ(program_name(L" ", L"C:\\Apps\\player.exe"), "player.exe");
    EXPECT_EQ(program_name(L"", L"player.exe"), "player.exe");
}

// The capture asks for nothing of a program that has ended: its id may be another process's by now.
TEST(WindowsApplicationCapture, RefusesAProgramThatHasEndedBeforeAnyActivation) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    wchar_t command[] = L"cmd.exe /c exit 0";
    ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                               &child));
    CloseHandle(child.hThread);
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    for (HANDLE process : {child.hProcess, HANDLE{nullptr}}) {
        auto source = make_application_capture_source(child.dwProcessId, process);
        ASSERT_TRUE(source->prepare_thread());
        const auto created = source->create_client();
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message(), "the application has ended");
    }
}

}  // namespace
}  // namespace zelvo::platform::wasapi
