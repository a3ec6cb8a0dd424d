// The whole program against a StatusNotifierItem host on a private session bus.

#include <gtest/gtest.h>

#include <csignal>

#include "support/log_lines.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto BANNER = "Starting Zelvo Murek (v0.7.0-a)";

struct TrayProgram : ::testing::Test {
    TempDir home;
    std::filesystem::path data_home() const { return home / "data"; }
    std::filesystem::path log_file() const {
        return data_home() / "Zelvo" / "Zelvo Murek" / "logs" / "zelvo-murek_rCURRENT.log";
    }

    // Runs the host's scenario in a bus of its own; the host starts the program.
    void run_host(const std::string& scenario) {
        const std::string source = ZELVO_SOURCE_DIR;
        ChildProcess host({"dbus-run-session", "--", "/usr/bin/python3", source + "/tests/tray/sni_host.py", scenario,
                           "--program", program_path().string(), "--data-home", data_home().string(), "--home",
                           home.path().string(), "--log", log_file().string(), "--ico",
                           source + "/resources/tray_icon.ico"},
                          {{"HOME", home.path().string()}, {"NO_AT_BRIDGE", "1"}, {"DISPLAY", ""}});
        const auto code = host.wait(90s);
        ASSERT_EQ(code, 0) << host.stdout_text() << host.stderr_text();
    }

    void expect_orderly_end() {
        const auto log = read_log(log_file());
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].message, BANNER);
        const int server_main = find_record(log, "zelvo_murek", "WebSocket server stopped");
        const int updater_main = find_record(log, "zelvo_murek", "Auto updater stopped");
        EXPECT_GE(find_record(log, "zelvo_murek::web_server", "WebSocket server stopped"), 1);
        EXPECT_LT(server_main, updater_main);
        EXPECT_EQ(updater_main, static_cast<int>(log.size()) - 1);
    }
};

TEST_F(TrayProgram, HostSeesTheItemAndItsExitEntryEndsTheProgramInOrder) {
    ASSERT_NO_FATAL_FAILURE(run_host("watcher-first"));
    expect_orderly_end();
}

TEST_F(TrayProgram, HostsThatAppearLaterOrRestartGetTheItem) {
    ASSERT_NO_FATAL_FAILURE(run_host("late-and-restart"));
    expect_orderly_end();
}

TEST_F(TrayProgram, WithoutASessionBusItRunsOnAndEndsOnSigterm) {
    for (const std::string address : {"", "unix:path=/nonexistent"}) {
        SCOPED_TRACE("DBUS_SESSION_BUS_ADDRESS=" + address);
        std::filesystem::remove_all(data_home());
        ChildProcess program({program_path().string()}, {{"XDG_DATA_HOME", data_home().string()},
                                                         {"HOME", home.path().string()},
                                                         {"DISPLAY", ""},
                                                         {"DBUS_SESSION_BUS_ADDRESS", address}});
        wait_for_text(log_file(), BANNER);
        EXPECT_FALSE(program.wait(1s)) << "ended without a bus: " << program.stderr_text();
        program.signal(SIGTERM);
        ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
        expect_orderly_end();
    }
}

}  // namespace
}  // namespace zelvo::testing
