// The whole program against a StatusNotifierItem host on a private session bus.

#include <gtest/gtest.h>

#include <csignal>

#include "support/log_lines.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Shared steps of the tray tests: run a host scenario to its end, then check the log the program
// left behind. The two go in that order, as the log check expects a finished run.
struct TrayProgram : ProgramHome {
    // Runs the host's scenario in a bus of its own; the host starts the program.
    void run_host(const std::string& scenario) {
        const std::string source = ZELVO_SOURCE_DIR;
        ChildProcess host(
            {"dbus-run-session", "--", "/usr/bin/python3", source + "/tests/tray/sni_host.py", scenario, "--program",
             program_path().string(), "--data-home", data_home().string(), "--home", home.path().string(), "--log",
             log_file().string(), "--ico", source + "/resources/tray_icon.ico", "--title", product_title()},
            {{"HOME", home.path().string()}, {"NO_AT_BRIDGE", "1"}, {"DISPLAY", ""}});
        const auto code = host.wait(90s);
        // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop before they read the log.
        ASSERT_EQ(code, 0) << host.stdout_text() << host.stderr_text();
    }

    void expect_orderly_end() {
        const auto log = read_log(log_file());
        // Must stop here on an empty log, since the next line indexes its first record.
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0].message, banner());
        expect_orderly_shutdown(log);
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
        // The second round has to start without the first one's data: a banner left in the log
        // would end the wait below before the new program is up.
        std::filesystem::remove_all(data_home());
        auto environment = env();
        environment["DISPLAY"] = "";
        environment["DBUS_SESSION_BUS_ADDRESS"] = address;
        ChildProcess program({program_path().string()}, environment);
        wait_for_text(log_file(), banner());
        // Passing means that a whole second goes by without an exit.
        EXPECT_FALSE(program.wait(1s)) << "ended without a bus: " << program.stderr_text();
        program.signal(SIGTERM);
        // SIGTERM's default action would kill the process, so exit code 0 shows that the program
        // handled the signal.
        ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
        expect_orderly_end();
    }
}

}  // namespace
}  // namespace zelvo::testing
