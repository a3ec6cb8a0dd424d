// The whole program with test build settings: its initial check against a local repository on a
// fixed loopback port downloads a newer package and starts a stand-in msiexec found on the PATH.
// A second build has the update checks turned off.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/log_lines.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The package files must exist in the build directory before the tests run; offer() checks this
// for the one it is given.
const fs::path FIXTURES = fs::path(ZELVO_BINARY_DIR) / "signature-fixtures";
constexpr auto OFFERED = "0.8.0";  // the release the repository offers, newer than this build's
// The same name ends the download URL and is expected for the saved file, so the tests hold the
// program to keeping the last part of the URL under data_dir() / "updates".
const std::string PACKAGE_NAME = fmt::format("zelvo-murek-{}.msi", OFFERED);
const std::string PACKAGE_PATH = "/dl/" + PACKAGE_NAME;

struct UpdateProgram : ProgramHome {
    // One server serves the whole suite because the tested program has its port built in. Tests
    // share it, so SetUp() empties it before each one.
    static inline std::unique_ptr<UpdateServer> server;

    static void SetUpTestSuite() {
        // The program trusts this CA file (its build setting), made fresh for the run.
        make_test_pki(UPDATE_PKI);
        server = std::make_unique<UpdateServer>(UPDATE_PKI, UPDATE_PORT);
    }
    // This is the pointer's reset(), which destroys the server. The server->reset() call in
    // SetUp() only clears what it serves.
    static void TearDownTestSuite() { server.reset(); }

    // The log is named after the program file.
    fs::path log_file() const { return ProgramHome::log_file("zelvo-murek-update-test"); }
    // Its existence is the sign that msiexec was started: the tests that expect no installer check
    // that it is absent.
    fs::path record() const { return home / "msiexec-arguments"; }

    void SetUp() override {
        server->reset();
        fs::create_directories(home / "bin");
        // It lists its open descriptors before it records its arguments.
        std::ofstream(home / "bin" / "msiexec") << "#!/bin/sh\nls -l /proc/self/fd > \"$ZELVO_TEST_RECORD.fds\"\n"
                                                   "printf '%s\\n' \"$@\" > \"$ZELVO_TEST_RECORD.tmp\" && mv "
                                                   "\"$ZELVO_TEST_RECORD.tmp\" \"$ZELVO_TEST_RECORD\"\n";
        // Without the execute permission the script could not be started as a program.
        fs::permissions(home / "bin" / "msiexec", fs::perms::owner_all);
    }

    std::map<std::string, std::string> env() const {
        auto env = ProgramHome::env();
        env["PATH"] = (home / "bin").string() + ":" + std::getenv("PATH");
        // The script gets this variable by inheritance through the program. It writes to a .tmp
        // name and renames it, so a reader never sees a half-written record, and the .fds list is
        // already complete when the record appears.
        env["ZELVO_TEST_RECORD"] = record().string();
        return env;
    }

    void offer(const fs::path& package) {
        ASSERT_TRUE(fs::exists(package)) << package << " (made by the signature fixtures)";
        server->put_file(PACKAGE_PATH, read_file(package));
        server->manifest(fmt::format(R"({{"version": "{}", "url": "{}{}"}})", OFFERED, server->origin(), PACKAGE_PATH));
    }

    // Exit status 0 is part of the check: SIGTERM must lead to an orderly end, not kill the
    // process.
    void stop(ChildProcess& program) {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(20s), 0) << program.stderr_text();
    }
};

TEST_F(UpdateProgram, DownloadsANewerSignedPackageAndStartsMsiexec) {
    offer(FIXTURES / "signed.msi");
    ChildProcess program({UPDATE_PROGRAM}, env());
    const auto arguments = wait_for_text(record(), "/norestart", 30s);
    const auto package = data_dir() / "updates" / PACKAGE_NAME;
    EXPECT_EQ(arguments, "/i\n" + package.string() + "\n/qn\n/norestart\n/l*v\n" +
                             (data_dir() / "logs" / ("install-" + std::string(OFFERED) + ".log")).string() + "\n");
    // Not the listening socket, the log file or anything else of the program's.
    const auto descriptors = read_file(record().string() + ".fds");
    EXPECT_EQ(listed_descriptors(descriptors), (std::vector<int>{0, 1, 2})) << descriptors;
    EXPECT_EQ(read_file(package), read_file(FIXTURES / "signed.msi"));
    wait_for_text(log_file(), "Installer successfully started in a separate process");
    stop(program);

    const auto log = read_log(log_file());
    const std::string target = "zelvo_murek::auto_updater";
    const int initial = find_record(log, target, "Updater: Initial check for update...");
    ASSERT_GE(initial, 0) << read_file(log_file());
    const int newer = find_record(log, target, fmt::format("New version available: {}", OFFERED), initial);
    const int started = find_record(
        log, target, "Installer successfully started in a separate process: \"" + package.string() + "\"...", newer);
    EXPECT_GE(initial, 0);
    EXPECT_GT(newer, initial);
    EXPECT_GT(started, newer);
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/murek/windows/default/last-version.json", PACKAGE_PATH}));
}

TEST_F(UpdateProgram, APackageOfAnotherPublisherIsRefusedAndNothingStarts) {
    offer(FIXTURES / "other-publisher.msi");
    ChildProcess program({UPDATE_PROGRAM}, env());
    const auto text = wait_for_text(log_file(), "Updater: initial check for update failed - ");
    // A wrongly started msiexec would need a moment to write its record, so its absence is checked
    // only after this pause.
    std::this_thread::sleep_for(500ms);
    stop(program);

    const auto log = read_log(log_file());
    bool refused = false;
    // The loop is needed because the level matters here too: the refusal must be logged as an
    // ERROR. Only the start of the message is compared, so details may follow it.
    for (const auto& r : log)
        if (r.level == "ERROR" && r.target == "zelvo_murek::auto_updater" &&
            r.message.starts_with("Updater: initial check for update failed - The installer's signature is not valid"))
            refused = true;
    EXPECT_TRUE(refused) << text;
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(fs::exists(data_dir() / "updates" / PACKAGE_NAME));  // kept until the next clean-up
}

TEST_F(UpdateProgram, ExitDuringACheckEndsTheProgramAtOnce) {
    offer(FIXTURES / "signed.msi");
    // This replaces the manifest from offer() with a slow answer, so that the check is still under
    // way when the signal arrives.
    server->route("/murek/windows/default/last-version.json", R"({"size": 1000, "trickle": 0.5})");
    ChildProcess program({UPDATE_PROGRAM}, env());
    wait_for_text(log_file(), "Fetching remote version info from: ");
    std::this_thread::sleep_for(500ms);
    const auto signalled = std::chrono::steady_clock::now();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20s), 0) << program.stderr_text();
    // The 20 s above only bounds the wait. This limit is the real check: the program must drop the
    // pending request and not wait for its answer.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);

    const auto log = read_log(log_file());
    const int stopped = find_record(log, "zelvo_murek::auto_updater", "Updater: Received stop signal, exiting...");
    EXPECT_GE(stopped, 0) << read_file(log_file());
    // The updater reports its own stop first, then the program confirms it, so the stop was not
    // skipped on the way out.
    EXPECT_GT(find_record(log, "zelvo_murek", "Auto updater stopped", stopped), stopped);
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(UpdateProgram, ABuildWithoutUpdateChecksMakesNoRequest) {
    // A newer package is on offer all the same, so a check made by mistake would show in the
    // requests, the log and the updates folder.
    offer(FIXTURES / "signed.msi");
    ChildProcess program({UPDATE_OFF_PROGRAM}, env());
    // This build has another program file name and so another log; the fixture's log_file() would
    // point to the wrong one.
    const auto off_log = ProgramHome::log_file("zelvo-murek-update-off-test");
    wait_for_text(off_log, "Update checks are turned off in this build");
    std::this_thread::sleep_for(500ms);
    stop(program);

    const auto log = read_log(off_log);
    const std::string target = "zelvo_murek::auto_updater";
    const int off = find_record(log, target, "Update checks are turned off in this build");
    ASSERT_GE(off, 0) << read_file(off_log);
    // Even with checks off the updater keeps running until the stop signal and ends by the same
    // path as in the other build.
    const int stopped = find_record(log, target, "Updater: Received stop signal, exiting...", off);
    EXPECT_GT(stopped, off);
    EXPECT_GT(find_record(log, "zelvo_murek", "Auto updater stopped", stopped), stopped);
    EXPECT_EQ(find_record(log, target, "Updater: Initial check for update..."), -1);
    EXPECT_TRUE(server->requests().empty());
    EXPECT_FALSE(fs::exists(data_dir() / "updates"));
}

}  // namespace
}  // namespace zelvo::testing
