/*
 * Starts the built program as a child process and judges it from outside: by its exit code, its
 * two output streams and its log file. Tests that need a running program first wait for the
 * banner, then send a signal or start another copy. The start-up failures need no such wait,
 * because there the process ends by itself with 1 or 101.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <fmt/format.h>

#include "support/log_lines.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "support/version_request.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;

// Each test has a home of its own; no session bus, so the program runs without a tray icon.
using Program = ProgramHome;

TEST_F(Program, SigtermEndsItInOrderWithExitCodeZero) {
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), banner());
    // The banner is the first log record, so seeing it proves only that start-up has begun. The
    // pause gives the rest time to come up before the shutdown is tested.
    std::this_thread::sleep_for(300ms);
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(20s), 0) << program.stderr_text();
    EXPECT_EQ(program.stdout_text(), banner() + "\n");

    const auto log = read_log(log_file());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].target, "zelvo_murek");
    EXPECT_EQ(log[0].message, banner());
    expect_orderly_shutdown(log);
}

TEST_F(Program, ASecondStartEndsAtOnceAndLeavesTheFirstOneAlone) {
    ChildProcess first({program_path().string()}, env());
    wait_for_text(log_file(), banner());
    std::this_thread::sleep_for(300ms);
    struct stat before {};
    ASSERT_EQ(::stat(log_file().c_str(), &before), 0);
    // Inode, size and text are taken together: a rotation would put another inode under this path,
    // while an append would keep the inode and change the size.
    const auto content_before = read_file(log_file());

    ChildProcess second({program_path().string()}, env());
    ASSERT_EQ(second.wait(20s), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(), fmt::format("{} is already running\n", PRODUCT_NAME));
    EXPECT_EQ(second.stdout_text(), "");

    struct stat after {};
    ASSERT_EQ(::stat(log_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the current log file was rotated away";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(read_file(log_file()), content_before);
    // Counting the folder's entries catches an extra log file, which checks on the current path
    // would miss.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir() / "logs"), {}), 1);

    // The first one still serves, and an instance with a data folder of its own is independent.
    EXPECT_EQ(request_program_version(), APP_VERSION);
    TempDir other;
    auto other_env = env();
    // Nothing else differs from the first process's environment, so the data folder alone decides
    // whether two instances collide.
    other_env["XDG_DATA_HOME"] = other.path().string();
    ChildProcess independent({program_path().string()}, other_env);
    EXPECT_NE(wait_for_text(current_log_file(other.path()), banner()).find(banner()), std::string::npos);
    independent.signal(SIGTERM);
    EXPECT_EQ(independent.wait(20s), 0) << independent.stderr_text();

    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.stderr_text();
    // The lock went with the first process: a new start runs.
    ChildProcess third({program_path().string()}, env());
    // The log may still hold the first run's banner, so the child's own output is polled instead,
    // up to 400 times 50 ms, which is 20 seconds.
    for (int i = 0; i < 400 && third.stdout_text().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(third.stdout_text(), banner() + "\n");
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(20s), 0) << third.stderr_text();
    EXPECT_EQ(third.stderr_text(), "");
}

TEST_F(Program, SigintActsAsExitToo) {
    ChildProcess program({program_path().string()}, env());
    wait_for_text(log_file(), banner());
    // Sent without the pause of the SIGTERM test, so it may land while start-up is still going on.
    program.signal(SIGINT);
    EXPECT_EQ(program.wait(20s), 0) << program.stderr_text();
}

TEST_F(Program, WithoutADataFolderItFailsBeforeStartingAnything) {
    // HOME is overridden too, because by the XDG convention the data folder can fall back to one
    // under it.
    ChildProcess program({program_path().string()}, {{"XDG_DATA_HOME", ""}, {"HOME", ""}});
    ASSERT_EQ(program.wait(20s), 1);
    EXPECT_EQ(program.stderr_text(), "Error: Failed to get local app data directory\n");
    EXPECT_EQ(program.stdout_text(), "");
}

TEST_F(Program, ALogsPathThatIsAFileFailsTheStart) {
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "logs") << "a file, not a folder";
    ChildProcess program({program_path().string()}, env());
    ASSERT_EQ(program.wait(20s), 1);
    EXPECT_TRUE(program.stderr_text().starts_with("Error: Failed to create log directory")) << program.stderr_text();
    EXPECT_EQ(program.stdout_text(), "");  // no banner: nothing was started
}

TEST_F(Program, AWorkerThreadThatCannotBeCreatedEndsItWith101) {
    auto environment = env();
    environment["LD_PRELOAD"] = NO_THREADS_LIBRARY;
    // The preloaded library comes ahead of the ASan runtime, which would otherwise stop the
    // program over the link order. Leaks left by the early end could also replace the exit code
    // under test.
    environment["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
    ChildProcess program({program_path().string()}, environment);
    ASSERT_EQ(program.wait(20s), 101);
    EXPECT_TRUE(program.stderr_text().starts_with("failed to spawn thread")) << program.stderr_text();
}

}  // namespace
}  // namespace zelvo::testing
