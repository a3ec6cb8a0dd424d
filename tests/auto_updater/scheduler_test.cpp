// The update schedule: the initial check, the clean-up and check after each interval, the stop message.

#include "auto_updater/updater.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/constants.hpp"
#include "base/text.hpp"
#include "updater_test_support.hpp"

namespace zelvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Scheduler : UpdaterTest {
    StopSender stop;
    // Declared after `stop`, which its initialiser uses. run_updater moves it away, so a second
    // run in the same test needs a new receiver.
    StopReceiver stop_rx = stop.subscribe();  // before any stop message, as main does
    std::string current_release = "0.7.0";
    bool checks_enabled = true;
    // Written by the stopping thread without a lock; a test may read it once that thread has been
    // joined.
    std::chrono::steady_clock::time_point stopped_at;

    Result<> run_updater(std::chrono::milliseconds interval, std::chrono::milliseconds first_check_delay = 0ms,
                         std::chrono::milliseconds first_check_jitter = 0ms) {
        return run_task(auto_updater::run_updater(data, stop, std::move(stop_rx), active_connections,
                                                  {.current_release = current_release,
                                                   .check_interval = interval,
                                                   .first_check_delay = first_check_delay,
                                                   .first_check_jitter = first_check_jitter,
                                                   .source = source,
                                                   .checks_enabled = checks_enabled}));
    }

    // Sends the stop message once the log holds `text` `times` times.
    std::jthread stop_after(std::string text, int times) {
        // The returned thread joins when it is destroyed. Tests keep it in an inner block, so that
        // it has finished before they read stopped_at or the fixture goes away.
        return std::jthread([this, text = std::move(text), times] {
            const auto file = log_file();
            // Gives up after about 20 s, 400 rounds of 50 ms, and sends the stop anyway: a missing
            // line then fails a comparison instead of hanging the test.
            for (int i = 0; i < 400; ++i) {
                const auto content = fs::exists(file) ? read_file(file) : std::string();
                int seen = 0;
                // Counts the occurrences in the whole log, which is read afresh in each round.
                for (auto at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) ++seen;
                if (seen >= times) break;
                std::this_thread::sleep_for(50ms);
            }
            // Taken before the send, so the time measured from here includes the delivery of the
            // message.
            stopped_at = std::chrono::steady_clock::now();
            stop.send();
        });
    }
};

TEST_F(Scheduler, ChecksAtOnceThenCleansUpAndChecksAfterEachInterval) {
    // The offered version equals the current one, so a check ends after the manifest and leaves
    // the folder to the clean-up.
    server->manifest(R"({"version": "0.7.0", "url": "u"})");
    // With this folder in place the first clean-up has something to delete; the second finds it
    // missing and logs one more line.
    fs::create_directories(updates / "old");
    std::ofstream(updates / "old" / "setup.msi") << "left from the last check";
    {
        auto stopper = stop_after("No new version available", 3);  // a stop would cut a running check short
        ASSERT_TRUE(run_updater(300ms));
    }
    const std::string fetch = "Fetching remote version info from: " + manifest_url();
    const std::string remote = R"(Remote version info: VersionResponse { version: Version(0.7.0), url: "u" })";
    const auto m = messages();
    // Four lines come from the initial check, five from the first round and six from the second,
    // which makes 15. Further rounds may begin before the stop arrives, so just the first 15 and
    // the last are compared.
    ASSERT_GE(m.size(), 15u);
    const std::vector<std::string> expected = {"Updater: Initial check for update...",
                                               fetch,
                                               remote,
                                               "No new version available",
                                               "Cleaning up temporary files...",
                                               "Updater: Checking for update...",
                                               fetch,
                                               remote,
                                               "No new version available",
                                               "Cleaning up temporary files...",
                                               "Temporary directory " + quoted(updates) + " does not exist",
                                               "Updater: Checking for update...",
                                               fetch,
                                               remote,
                                               "No new version available"};
    EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + 15), expected);
    EXPECT_EQ(m.back(), "Updater: Received stop signal, exiting...");
    EXPECT_FALSE(fs::exists(updates));
}

// The program must have run its first minute before an upgrade can find it restartable.
static_assert(auto_updater::FIRST_CHECK_DELAY >= 60s);
TEST(UpdaterSettings, TheFirstCheckWaitsAMinuteAndUpToHalfAsMuchAgainByDefault) {
    const auto_updater::UpdaterSettings settings;
    EXPECT_EQ(settings.first_check_delay, 60s);
    EXPECT_EQ(settings.first_check_jitter, 30s);
    EXPECT_GE(FIRST_CHECK_DELAY, 60s) << "this build's setting";
}

TEST_F(Scheduler, TheFirstCheckWaitsItsDelayAndAStopDuringItEndsTheTaskWithoutARequest) {
    server->manifest(R"({"version": "0.7.0", "url": "u"})");
    const auto started = std::chrono::steady_clock::now();
    {
        auto stopper = stop_after("No new version available", 1);
        ASSERT_TRUE(run_updater(1h, 600ms, 300ms));
    }
    EXPECT_GE(stopped_at - started, 600ms);
    EXPECT_LT(stopped_at - started, 900ms + 1s);  // the jitter's bound, and the watcher's polling
    ASSERT_EQ(server->requests().size(), 1u);

    server->reset();
    server->manifest(R"({"version": "0.7.0", "url": "u"})");
    stop = StopSender();
    stop_rx = stop.subscribe();
    {
        auto stopper = stop_after("Updater: Initial check for update...", 2);  // this run's, after the first's
        ASSERT_TRUE(run_updater(1h, 1h, 1h));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    EXPECT_EQ(messages().back(), "Updater: Received stop signal, exiting...");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Scheduler, FailedChecksAreLoggedAndTheScheduleGoesOn) {
    server->route("/murek/windows/default/last-version.json", R"({"status": 404, "body": "x"})");
    {
        // The initial failure is worded differently, with a small "failed" at its end, so this
        // text appears first when a later check fails too.
        auto stopper = stop_after("Updater: Failed to check for update: ", 1);
        ASSERT_TRUE(run_updater(200ms));
    }
    const auto records = log();
    const std::string status_error = "HTTP status client error (404) for url (" + manifest_url() + ")";
    const int initial =
        find_record(records, "zelvo_murek::auto_updater", "Updater: initial check for update failed - " + status_error);
    ASSERT_GE(initial, 0);
    EXPECT_EQ(records[initial].level, "ERROR");
    const int periodic =
        find_record(records, "zelvo_murek::auto_updater", "Updater: Failed to check for update: " + status_error);
    // The later index shows that the schedule went on after the initial failure.
    ASSERT_GT(periodic, initial);
    EXPECT_EQ(records[periodic].level, "ERROR");
    EXPECT_EQ(records.back().message, "Updater: Received stop signal, exiting...");
}

TEST_F(Scheduler, AStopSentBeforeTheFirstCheckEndsTheTaskWithoutARequest) {
    server->manifest(R"({"version": "0.7.0", "url": "u"})");
    stop.send();  // held by the channel until the task looks
    // With an interval of an hour, the call returns in reasonable time only if the task finds the
    // waiting message.
    ASSERT_TRUE(run_updater(1h));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Updater: Initial check for update...",
                                                    "Updater: Received stop signal, exiting..."}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Scheduler, AStopDuringACheckEndsItAtOnce) {
    struct Case {
        const char* name;
        std::string manifest_route;
        std::string package_route;
        std::string wait_for;
        int times;  // the log holds the earlier cases' lines too
    };
    // The first two cases wait for the same line in one growing log, so the second needs its
    // second occurrence. The third waits for a line that the earlier cases never reach.
    const Case cases[] = {
        {"stalled manifest", R"({"stall": true, "stall_seconds": 30})", "", "Fetching remote version info", 1},
        {"trickling manifest", R"({"size": 1000, "trickle": 0.2})", "", "Fetching remote version info", 2},
        {"trickling package", "", R"({"size": 1000, "trickle": 0.2})", "Downloading new installer to temporary file",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->reset();
        // Serves a valid manifest with a newer version by default, which the package case needs to
        // get as far as its download; the manifest cases replace it below.
        server->manifest(R"({"version": "1.0", "url": ")" + server->origin() + R"(/dl/setup.msi"})");
        if (!c.manifest_route.empty()) server->route("/murek/windows/default/last-version.json", c.manifest_route);
        if (!c.package_route.empty()) server->route("/dl/setup.msi", c.package_route);
        // No time-out of the client's would end these checks during the test.
        source = source_with(
            {.connect_timeout = 30s, .stall_timeout = 60s, .extra_ca_file = (pki->path() / "ca.crt").string()});
        // The last run used up the receiver, so each case gets a new channel, the sender first and
        // then its subscription.
        stop = StopSender();
        stop_rx = stop.subscribe();
        {
            auto stopper = stop_after(c.wait_for, c.times);
            ASSERT_TRUE(run_updater(1h));
        }
        // The stalled answer lasts 30 s and the client's own limits are at least as long, so
        // ending within 2 s is due to the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
        EXPECT_EQ(messages().back(), "Updater: Received stop signal, exiting...");
        // None of the cut-off checks may get as far as the signature.
        EXPECT_TRUE(verified.empty());
    }
}

TEST_F(Scheduler, ChecksTurnedOffMakeNoRequestAndStillStopInOrder) {
    // A much newer version is on offer, so a check made by mistake would show up as a request.
    server->manifest(R"({"version": "9.0", "url": "u"})");
    checks_enabled = false;
    {
        auto stopper = stop_after("Update checks are turned off in this build", 1);
        ASSERT_TRUE(run_updater(100ms));
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{"Update checks are turned off in this build",
                                                    "Updater: Received stop signal, exiting..."}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Scheduler, AStopWhileWaitingIsSeenAtOnce) {
    // An active connection makes the initial check skip its work, which brings the task to its
    // one-hour wait without a request.
    active_connections = 1;
    const auto started = std::chrono::steady_clock::now();
    {
        auto stopper = stop_after("skipping update check", 1);
        ASSERT_TRUE(run_updater(1h));
    }
    // The stopping thread gives up after about 20 s, so 30 s leaves room for it and is still far
    // below the interval.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{"Updater: Initial check for update...",
                                        "Updater: There are still active connections, skipping update check",
                                        "Updater: Received stop signal, exiting..."}));
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(Scheduler, AnUnparsableReleaseNumberEndsTheTask) {
    current_release = "0.7.x";
    // No stop is sent here: the task has to end by itself, because the current version is parsed
    // before the first check.
    const auto ran = run_updater(1h);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().report(),
              "Failed to parse current version\n\nCaused by:\n    Invalid version number 0.7.x (invalid digit found in "
              "string)");
    EXPECT_TRUE(server->requests().empty());
}

TEST(CleanUpUpdatesDir, DeletesTheFolderWithEverythingInIt) {
    TempDir dir;
    fs::create_directories(dir / "updates" / "a" / "b");
    std::ofstream(dir / "updates" / "a" / "b" / "setup.msi") << "x";
    // Takes the data folder and removes just `updates` inside it, however deep its content.
    ASSERT_TRUE(auto_updater::clean_up_updates_dir(dir.path()));
    EXPECT_FALSE(fs::exists(dir / "updates"));
    EXPECT_TRUE(fs::exists(dir.path()));
    ASSERT_TRUE(auto_updater::clean_up_updates_dir(dir.path()));  // missing: only logged
}

}  // namespace
}  // namespace zelvo::testing
