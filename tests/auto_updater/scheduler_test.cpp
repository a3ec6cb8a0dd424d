// The update schedule: the initial check, the clean-up and check after each interval, the stop message.

#include "auto_updater/updater.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/text.hpp"
#include "updater_test_support.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Scheduler : UpdaterTest {
    StopSender stop;
    StopReceiver stop_rx = stop.subscribe();  // before any stop message, as main does
    std::string current_release = "0.7.0";

    Result<> run_updater(std::chrono::milliseconds interval) {
        return run_task(auto_updater::run_updater(
            data, stop, std::move(stop_rx), active_connections,
            {.current_release = current_release, .check_interval = interval, .source = source}));
    }

    // Sends the stop message once the log holds `text` `times` times.
    std::jthread stop_after(std::string text, int times) {
        return std::jthread([this, text = std::move(text), times] {
            const auto file = data / "logs" / "zelvo-murek_rCURRENT.log";
            for (int i = 0; i < 400; ++i) {
                const auto content = fs::exists(file) ? read_file(file) : std::string();
                int seen = 0;
                for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++seen;
                if (seen >= times) break;
                std::this_thread::sleep_for(50ms);
            }
            stop.send();
        });
    }
};

TEST_F(Scheduler, ChecksAtOnceThenCleansUpAndChecksAfterEachInterval) {
    server->manifest(R"({"version": "0.7.0", "url": "u"})");
    fs::create_directories(updates / "old");
    std::ofstream(updates / "old" / "setup.msi") << "left from the last check";
    {
        auto stopper = stop_after("Updater: Checking for update...", 2);
        ASSERT_TRUE(run_updater(300ms));
    }
    const std::string fetch = "Fetching remote version info from: " + manifest_url();
    const std::string remote = R"(Remote version info: VersionResponse { version: Version(0.7.0), url: "u" })";
    const auto m = messages();
    ASSERT_GE(m.size(), 15u);
    const std::vector<std::string> expected = {
        "Updater: Initial check for update...", fetch, remote, "No new version available",
        "Cleaning up temporary files...", "Updater: Checking for update...", fetch, remote, "No new version available",
        "Cleaning up temporary files...", "Temporary directory " + quoted(updates) + " does not exist",
        "Updater: Checking for update...", fetch, remote, "No new version available"};
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 15), expected);
    EXPECT_EQ(m.back(), "Updater: Received stop signal, exiting...");
    EXPECT_FALSE(fs::exists(updates));
}

TEST_F(Scheduler, FailedChecksAreLoggedAndTheScheduleGoesOn) {
    server->route("/murek/windows/default/last-version.json", R"({"status": 404, "body": "x"})");
    {
        auto stopper = stop_after("Updater: Failed to check for update: ", 1);
        ASSERT_TRUE(run_updater(200ms));
    }
    const auto records = log();
    const std::string status_error = "HTTP status client error (404) for url (" + manifest_url() + ")";
    const int initial = find_record(records, "zelvo_murek::auto_updater",
                                    "Updater: initial check for update failed - " + status_error);
    ASSERT_GE(initial, 0);
    EXPECT_EQ(records[initial].level, "ERROR");
    const int periodic =
        find_record(records, "zelvo_murek::auto_updater", "Updater: Failed to check for update: " + status_error);
    ASSERT_GT(periodic, initial);
    EXPECT_EQ(records[periodic].level, "ERROR");
    EXPECT_EQ(records.back().message, "Updater: Received stop signal, exiting...");
}

TEST_F(Scheduler, AStopDuringTheInitialCheckEndsTheLoopRightAfterIt) {
    server->manifest(R"({"version": "0.7.0", "url": "u"})");
    stop.send();  // held until the first wait
    ASSERT_TRUE(run_updater(1h));
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Updater: Initial check for update...",
                              "Fetching remote version info from: " + manifest_url(),
                              R"(Remote version info: VersionResponse { version: Version(0.7.0), url: "u" })",
                              "No new version available", "Updater: Received stop signal, exiting..."}));
}

TEST_F(Scheduler, AStopWhileWaitingIsSeenAtOnce) {
    active_connections = 1;
    const auto started = std::chrono::steady_clock::now();
    {
        auto stopper = stop_after("skipping update check", 1);
        ASSERT_TRUE(run_updater(1h));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Updater: Initial check for update...",
                                                    "Updater: There are still active connections, skipping update check",
                                                    "Updater: Received stop signal, exiting..."}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Scheduler, AnUnparsableReleaseNumberEndsTheTask) {
    current_release = "0.7.x";
    const auto ran = run_updater(1h);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().report(),
              "Failed to parse current version\n\nCaused by:\n    Invalid version number 0.7.x (invalid digit found in string)");
    EXPECT_TRUE(server->requests().empty());
}

TEST(CleanUpUpdatesDir, DeletesTheFolderWithEverythingInIt) {
    TempDir dir;
    fs::create_directories(dir / "updates" / "a" / "b");
    std::ofstream(dir / "updates" / "a" / "b" / "setup.msi") << "x";
    ASSERT_TRUE(auto_updater::clean_up_updates_dir(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "updates"));
    EXPECT_TRUE(fs::exists(dir.path()));
    ASSERT_TRUE(auto_updater::clean_up_updates_dir(dir.path()));  // missing: only logged
}

}  // namespace
}  // namespace zelvo::testing
