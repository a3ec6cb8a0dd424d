// The whole program with test build settings: its initial check against a local repository on a
// fixed loopback port downloads a newer package and starts a stand-in msiexec found on the PATH.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "support/log_lines.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"
#include "update_server.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path FIXTURES = fs::path(ZELVO_BINARY_DIR) / "signature-fixtures";
constexpr auto PACKAGE_PATH = "/dl/zelvo-murek-0.8.0.msi";

struct UpdateProgram : ::testing::Test {
    static inline std::unique_ptr<UpdateServer> server;

    static void SetUpTestSuite() {
        // The program trusts this CA file (its build setting), made fresh for the run.
        make_test_pki(UPDATE_PKI);
        server = std::make_unique<UpdateServer>(UPDATE_PKI, UPDATE_PORT);
    }
    static void TearDownTestSuite() { server.reset(); }

    TempDir home;
    fs::path data_dir() const { return home / "data" / "Zelvo" / "Zelvo Murek"; }
    // The log is named after the program file.
    fs::path log_file() const { return data_dir() / "logs" / "zelvo-murek-update-test_rCURRENT.log"; }
    fs::path record() const { return home / "msiexec-arguments"; }

    void SetUp() override {
        server->reset();
        fs::create_directories(home / "bin");
        std::ofstream(home / "bin" / "msiexec")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ZELVO_TEST_RECORD.tmp\" && mv \"$ZELVO_TEST_RECORD.tmp\" \"$ZELVO_TEST_RECORD\"\n";
        fs::permissions(home / "bin" / "msiexec", fs::perms::owner_all);
    }

    std::map<std::string, std::string> env() const {
        return {{"XDG_DATA_HOME", (home / "data").string()},
                {"HOME", home.path().string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                {"PATH", (home / "bin").string() + ":" + std::getenv("PATH")},
                {"ZELVO_TEST_RECORD", record().string()}};
    }

    void offer(const fs::path& package) {
        ASSERT_TRUE(fs::exists(package)) << package << " (made by the signature fixtures)";
        server->put_file(PACKAGE_PATH, read_file(package));
        server->manifest(R"({"version": "0.8.0", "url": ")" + server->origin() + PACKAGE_PATH + R"("})");
    }

    void stop(ChildProcess& program) {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(20s), 0) << program.stderr_text();
    }
};

TEST_F(UpdateProgram, DownloadsANewerSignedPackageAndStartsMsiexec) {
    offer(FIXTURES / "signed.msi");
    ChildProcess program({UPDATE_PROGRAM}, env());
    const auto arguments = wait_for_text(record(), "/qn", 30s);
    const auto package = data_dir() / "updates" / "zelvo-murek-0.8.0.msi";
    EXPECT_EQ(arguments, "/i\n" + package.string() + "\n/qn\n");
    EXPECT_EQ(read_file(package), read_file(FIXTURES / "signed.msi"));
    wait_for_text(log_file(), "Installer successfully started in a separate process");
    stop(program);

    const auto log = read_log(log_file());
    const std::string target = "zelvo_murek::auto_updater";
    const int initial = find_record(log, target, "Updater: Initial check for update...");
    ASSERT_GE(initial, 0) << read_file(log_file());
    const int newer = find_record(log, target, "New version available: 0.8.0", initial);
    const int started = find_record(log, target, "Installer successfully started in a separate process: \"" +
                                                     package.string() + "\"...", newer);
    EXPECT_GE(initial, 0);
    EXPECT_GT(newer, initial);
    EXPECT_GT(started, newer);
    EXPECT_EQ(server->requests(), (std::vector<std::string>{"/murek/windows/default/last-version.json", PACKAGE_PATH}));
}

TEST_F(UpdateProgram, APackageOfAnotherPublisherIsRefusedAndNothingStarts) {
    offer(FIXTURES / "other-publisher.msi");
    ChildProcess program({UPDATE_PROGRAM}, env());
    const auto text = wait_for_text(log_file(), "Updater: initial check for update failed - ");
    std::this_thread::sleep_for(500ms);
    stop(program);

    const auto log = read_log(log_file());
    bool refused = false;
    for (const auto& r : log)
        if (r.level == "ERROR" && r.target == "zelvo_murek::auto_updater" &&
            r.message.starts_with("Updater: initial check for update failed - The installer's signature is not valid"))
            refused = true;
    EXPECT_TRUE(refused) << text;
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_TRUE(fs::exists(data_dir() / "updates" / "zelvo-murek-0.8.0.msi"));  // kept until the next clean-up
}

}  // namespace
}  // namespace zelvo::testing
