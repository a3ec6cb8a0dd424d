/*
 * Drives the rotating log sink through simulated program runs in a temporary folder, then compares
 * the file names and text left there with the expected ones. The fixture pins the time zone and
 * owns the clock, which a run reads through a pointer, so a test moves `now` between lines or
 * between runs to bring about a rotation. Building a run and logging through it stands for a
 * program start; destroying it stands for the exit. The thread test and the two tests at the end
 * do without that clock and match only the parts of a line that do not depend on time.
 */
#include "app/logging.hpp"
#include "app/rotating_file_sink.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "support/temp_dir.hpp"

namespace zelvo::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using zelvo::testing::read_file;
using zelvo::testing::TempDir;

// 2025-03-14 09:26:53.123456 at +01:00 is 08:26:53.123456 UTC.
const auto MORNING = sys_days(2025y / 3 / 14) + 8h + 26min + 53s + 123456us;

// POSIX writes the offset with its sign reversed, so "CET-1" means one hour ahead of UTC. It names
// no summer time, so the offset is +01:00 on any date. The setting holds for the whole process.
void set_time_zone_plus_one() {
#ifdef _WIN32
    _putenv_s("TZ", "CET-1");
    _tzset();
#else
    setenv("TZ", "CET-1", 1);
    tzset();
#endif
}

// One run of the program: its own sink on the shared folder, its clock under the test's control.
struct ProgramRun {
    // The sink asks for the time through the pointer, so a later change to `*clock` reaches a run
    // already under way. The clock must outlive the run.
    ProgramRun(const fs::path& dir, system_clock::time_point* clock)
        : logger("zelvo_murek", std::make_shared<RotatingFileSink>(dir, "zelvo-murek", [clock] { return *clock; })) {
        logger.set_level(spdlog::level::info);
    }
    void info(const char* message, int line = 1) {
        logger.log(spdlog::source_loc{"src/main.cpp", line, "f"}, spdlog::level::info, message);
    }
    spdlog::logger logger;
};

// GoogleTest builds a new fixture for each test, so a test starts with its own folder and the
// clock at MORNING. Runs are locals of the test body and go before the folder and clock they use.
class LogFiles : public ::testing::Test {
protected:
    void SetUp() override { set_time_zone_plus_one(); }
    std::set<std::string> files() const { return TempDir::file_names(dir.path()); }
    // Several tests call this while the logger is still open, so a line must have reached the file
    // by the time the log call returns.
    std::string current() const { return read_file(dir / "zelvo-murek_rCURRENT.log"); }

    TempDir dir;
    system_clock::time_point now = MORNING;
};

TEST_F(LogFiles, LineCarriesStampLevelTargetSourceAndMessage) {
    ProgramRun run(dir.path(), &now);
    run.info("Auto updater stopped", 141);
    run.logger.log(spdlog::source_loc{"src/web_server/x.cpp", 7, "f"}, spdlog::level::warn, "404 Not found");
    run.logger.log(spdlog::source_loc{"src/web_server/x.cpp", 8, "f"}, spdlog::level::err, "e");
    run.logger.log(spdlog::source_loc{}, spdlog::level::info, "no source");
    EXPECT_EQ(current(),
              "[2025-03-14 09:26:53.123456 +01:00] INFO [zelvo_murek] src/main.cpp:141: Auto updater stopped\n"
              "[2025-03-14 09:26:53.123456 +01:00] WARN [zelvo_murek] src/web_server/x.cpp:7: 404 Not found\n"
              "[2025-03-14 09:26:53.123456 +01:00] ERROR [zelvo_murek] src/web_server/x.cpp:8: e\n"
              "[2025-03-14 09:26:53.123456 +01:00] INFO [zelvo_murek] <unnamed>:0: no source\n");
}

TEST_F(LogFiles, FirstStartMakesOnlyTheCurrentFile) {
    // The temporary run is destroyed at the end of this statement, so its logger is gone before
    // the folder is listed.
    ProgramRun(dir.path(), &now).info("Starting Zelvo Murek (v0.7.0-a)");
    EXPECT_EQ(files(), std::set<std::string>{"zelvo-murek_rCURRENT.log"});
}

TEST_F(LogFiles, NoFileBeforeTheFirstLine) {
    ProgramRun run(dir.path(), &now);
    EXPECT_TRUE(files().empty());
}

TEST_F(LogFiles, LaterStartsRotateTheLeftoverFileWithTheStampOfTheNewStart) {
    ProgramRun(dir.path(), &now).info("first run");
    now += 5s;
    ProgramRun(dir.path(), &now).info("second run");
    EXPECT_EQ(files(), (std::set<std::string>{"zelvo-murek_r2025-03-14_09-26-58.log", "zelvo-murek_rCURRENT.log"}));
    EXPECT_NE(read_file(dir / "zelvo-murek_r2025-03-14_09-26-58.log").find("first run"), std::string::npos);
    EXPECT_NE(current().find("second run"), std::string::npos);
}

// The first start only makes the current file. The second moves it to the plain stamp, the third
// finds that name taken and uses restart-0000, and the fourth uses restart-0001.
TEST_F(LogFiles, StartsWithinOneSecondGetRestartNumbers) {
    for (int i = 0; i < 4; ++i) ProgramRun(dir.path(), &now).info("start");
    EXPECT_EQ(files(), (std::set<std::string>{
                           "zelvo-murek_r2025-03-14_09-26-53.log",
                           "zelvo-murek_r2025-03-14_09-26-53.restart-0000.log",
                           "zelvo-murek_r2025-03-14_09-26-53.restart-0001.log",
                           "zelvo-murek_rCURRENT.log",
                       }));
}

TEST_F(LogFiles, FirstLineOfANewDayRotatesWithTheStampOfTheOldFilesBeginning) {
    ProgramRun run(dir.path(), &now);
    run.info("before midnight");
    now = sys_days(2025y / 3 / 14) + 22h + 59min + 59s;  // 23:59:59 local
    run.info("still the same day");
    EXPECT_EQ(files().size(), 1u);
    // This is 23:00:01 UTC, still 14 March there, so the rotation expected below shows that the
    // local date decides.
    now += 2s;  // 00:00:01 local, the next day
    run.info("after midnight");
    EXPECT_EQ(files(), (std::set<std::string>{"zelvo-murek_r2025-03-14_09-26-53.log", "zelvo-murek_rCURRENT.log"}));
    // The rotation must come before the write, or the new day's first line would land in the old
    // file.
    EXPECT_EQ(read_file(dir / "zelvo-murek_r2025-03-14_09-26-53.log").find("after midnight"), std::string::npos);
    EXPECT_NE(current().find("[2025-03-15 00:00:01.000000 +01:00] INFO"), std::string::npos);
}

TEST_F(LogFiles, AClockSetBackToAnEarlierDayRotatesToo) {
    ProgramRun run(dir.path(), &now);
    run.info("today");
    now -= 24h;
    run.info("yesterday");
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(LogFiles, NineStartsKeepSevenRotatedFilesAndLeaveOtherNamesAlone) {
    for (const auto* name : {"zelvo-murek_rnotes.log", "other_r2020-01-01_00-00-00.log", "zelvo-murek.txt"})
        std::ofstream(dir / name) << "keep";
    std::ofstream(dir / "zelvo-murek_r2000-01-01_00-00-00.gz") << "old compressed";
    for (int i = 0; i < 9; ++i) {
        ProgramRun(dir.path(), &now).info("start");
        now += 1s;
    }
    auto names = files();
    // `erase` returns 1 only if the name was still present, so this checks survival and also
    // clears the name from the set compared below.
    for (const auto* name : {"zelvo-murek_rnotes.log", "other_r2020-01-01_00-00-00.log", "zelvo-murek.txt"})
        EXPECT_EQ(names.erase(name), 1u) << name;
    // Starts 2 to 9 rotated eight files at 09-26-54 .. 09-27-01; the oldest and the .gz went.
    EXPECT_EQ(names, (std::set<std::string>{
                         "zelvo-murek_r2025-03-14_09-26-55.log",
                         "zelvo-murek_r2025-03-14_09-26-56.log",
                         "zelvo-murek_r2025-03-14_09-26-57.log",
                         "zelvo-murek_r2025-03-14_09-26-58.log",
                         "zelvo-murek_r2025-03-14_09-26-59.log",
                         "zelvo-murek_r2025-03-14_09-27-00.log",
                         "zelvo-murek_r2025-03-14_09-27-01.log",
                         "zelvo-murek_rCURRENT.log",
                     }));
}

TEST_F(LogFiles, MultiLineMessageContinuesWithoutPrefix) {
    ProgramRun(dir.path(), &now).info("WebSocket connection error: Failed\n\nCaused by:\n    missing field `type`");
    EXPECT_EQ(current(),
              "[2025-03-14 09:26:53.123456 +01:00] INFO [zelvo_murek] src/main.cpp:1: WebSocket connection error: "
              "Failed\n\nCaused by:\n    missing field `type`\n");
}

// The loggers are separate and share only the sink, so keeping lines whole rests on the sink.
TEST_F(LogFiles, ManyThreadsNeverMixLines) {
    auto sink = std::make_shared<RotatingFileSink>(dir.path(), "zelvo-murek");
    std::vector<std::thread> threads;
    constexpr int THREADS = 8, LINES = 400;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            spdlog::logger logger("zelvo_murek::web_server", sink);
            for (int i = 0; i < LINES; ++i)
                logger.log(spdlog::source_loc{"src/x.cpp", t, "f"}, spdlog::level::info, "thread {} line {} {}", t, i,
                           std::string(200, char('a' + t)));
        });
    for (auto& t : threads) t.join();

    // `\3{199}` repeats the captured letter, so a match needs 200 equal letters. One digit and the
    // range a-h fit thread numbers 0 to 7; raising THREADS means widening the pattern.
    const std::regex line_form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO )"
                               R"(\[zelvo_murek::web_server\] src/x\.cpp:(\d): thread (\d) line \d+ ([a-h])\3{199})");
    std::istringstream in(current());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line.substr(0, 120);
        // The source line number and the message both carry the thread number, so a prefix from
        // one thread joined to another's text fails here.
        EXPECT_EQ(m[1], m[2]);
        ++count;
    }
    EXPECT_EQ(count, THREADS * LINES);
}

// Counts how often a value of this type is turned into text. Nothing sets the counter back, so
// another test formatting this type would change the count expected below.
struct CountsFormatting {
    static inline int formatted = 0;
};

}  // namespace
}  // namespace zelvo::log

// A specialization must stand in a namespace that encloses the template, hence the break in the
// surrounding namespaces. It must also come before the first log call that formats the type.
template <>
struct fmt::formatter<zelvo::log::CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(const zelvo::log::CountsFormatting&, format_context& ctx) const {
        ++zelvo::log::CountsFormatting::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace zelvo::log {
namespace {

// The count of 1 comes from the info line alone: the level check has to drop the debug line before
// its arguments are formatted.
TEST_F(LogFiles, StartedLoggerWritesInfoAndNeverFormatsDebug) {
    ASSERT_TRUE(start_logger(dir / "logs", "zelvo-murek"));
    ZLOG_DEBUG(audio_capture, "debug {}", CountsFormatting{});
    ZLOG_INFO(audio_capture, "info {}", CountsFormatting{});
    EXPECT_EQ(CountsFormatting::formatted, 1);
    const auto text = read_file(dir / "logs" / "zelvo-murek_rCURRENT.log");
    EXPECT_NE(text.find("INFO [zelvo_murek::audio_capture] tests/app/logging_test.cpp:"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug"), std::string::npos);
}

// A plain file holds the folder's name, so the directory cannot be created.
TEST_F(LogFiles, StartFailsWhenTheLogsPathIsAFile) {
    std::ofstream(dir / "logs") << "not a folder";
    const auto started = start_logger(dir / "logs", "zelvo-murek");
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().report().find("Failed to create log directory"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::log
