/*
 * Drives RotatingFileSink through spdlog loggers on a temporary folder and checks line format,
 * file names, rotation and retention, then the LineBudget limit and the logger that start_logger
 * sets up. Where a test needs a given time, the sink reads the fixture's `now` through a callback:
 * the test moves `now`, writes a line, then compares the names and text in the folder. Stamps and
 * day changes follow local time, so the fixture fixes the time zone before a test body creates its
 * sink.
 */
#include "base/logging.hpp"
#include "base/constants.hpp"
#include "base/rotating_file_sink.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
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

// A TZ string counts hours west of Greenwich, so "CET-1" is UTC+1. It names no summer time, so the
// offset is +01:00 on every date. The C library takes the new value over when tzset runs.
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
    // The clock is held as a pointer and read at each call, so a test can change the time while
    // the run is alive. The pointed-to value must outlive the sink.
    ProgramRun(const fs::path& dir, system_clock::time_point* clock)
        : logger("zelvo_murek", std::make_shared<RotatingFileSink>(dir, "zelvo-murek", [clock] { return *clock; })) {
        logger.set_level(spdlog::level::info);
    }
    void info(const char* message, int line = 1) {
        logger.log(spdlog::source_loc{"src/main.cpp", line, "f"}, spdlog::level::info, message);
    }
    spdlog::logger logger;
};

class LogFiles : public ::testing::Test {
protected:
    void SetUp() override { set_time_zone_plus_one(); }
    std::set<std::string> files() const { return TempDir::file_names(dir.path()); }
    std::string current() const { return read_file(dir / "zelvo-murek_rCURRENT.log"); }

    TempDir dir;
    // gtest builds a new fixture for each test, so a change to the time or the folder does not
    // reach the next test.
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
    ProgramRun(dir.path(), &now).info("Starting Zelvo Murek (v0.7.0-a)");
    EXPECT_EQ(files(), std::set<std::string>{"zelvo-murek_rCURRENT.log"});
}

TEST_F(LogFiles, NoFileBeforeTheFirstLine) {
    ProgramRun run(dir.path(), &now);
    EXPECT_TRUE(files().empty());
}

TEST_F(LogFiles, LaterStartsRotateTheLeftoverFileWithTheStampOfTheNewStart) {
    // The run is a temporary: its logger and the only reference to its sink are gone at the end of
    // the statement. The next run therefore finds the file of a finished program, as after a real
    // restart.
    ProgramRun(dir.path(), &now).info("first run");
    // The leftover file is named after the second start, 53 s + 5 s = 09-26-58, not after the time
    // its own first line was written.
    now += 5s;
    ProgramRun(dir.path(), &now).info("second run");
    EXPECT_EQ(files(), (std::set<std::string>{"zelvo-murek_r2025-03-14_09-26-58.log", "zelvo-murek_rCURRENT.log"}));
    EXPECT_NE(read_file(dir / "zelvo-murek_r2025-03-14_09-26-58.log").find("first run"), std::string::npos);
    EXPECT_NE(current().find("second run"), std::string::npos);
}

TEST_F(LogFiles, StartsWithinOneSecondGetRestartNumbers) {
    // The first start has nothing to rotate. The second moves the leftover to the plain stamp, the
    // third finds that name taken and uses restart-0000, and the fourth uses restart-0001.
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
    // In UTC this is 23:00:01, still 14 March, so the rotation shows that the day is judged in
    // local time. The old file gets the stamp of its own beginning, 09-26-53, unlike a file
    // rotated at a program start.
    now += 2s;  // 00:00:01 local, the next day
    run.info("after midnight");
    EXPECT_EQ(files(), (std::set<std::string>{"zelvo-murek_r2025-03-14_09-26-53.log", "zelvo-murek_rCURRENT.log"}));
    EXPECT_EQ(read_file(dir / "zelvo-murek_r2025-03-14_09-26-53.log").find("after midnight"), std::string::npos);
    EXPECT_NE(current().find("[2025-03-15 00:00:01.000000 +01:00] INFO"), std::string::npos);
}

TEST_F(LogFiles, AClockSetBackToAnEarlierDayRotatesToo) {
    ProgramRun run(dir.path(), &now);
    run.info("today");
    // The date now differs but is not later, so a check for a later day alone would leave both
    // lines in one file.
    now -= 24h;
    run.info("yesterday");
    EXPECT_EQ(files().size(), 2u);
}

TEST_F(LogFiles, NineStartsKeepSevenRotatedFilesAndLeaveOtherNamesAlone) {
    for (const auto* name : {"zelvo-murek_rnotes.log", "other_r2020-01-01_00-00-00.log", "zelvo-murek.txt"})
        std::ofstream(dir / name) << "keep";
    // This name has the prefix and a stamp, so it counts as a rotated file despite its .gz ending,
    // and its year makes it the oldest. The three names above lack the prefix, the stamp or the
    // form of a log file and must survive.
    std::ofstream(dir / "zelvo-murek_r2000-01-01_00-00-00.gz") << "old compressed";
    for (int i = 0; i < 9; ++i) {
        ProgramRun(dir.path(), &now).info("start");
        now += 1s;
    }
    auto names = files();
    // Erasing a name returns 1 only if it was there, so this both proves that the foreign files
    // survived and leaves just the log's own files for the comparison below.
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

TEST_F(LogFiles, ManyThreadsNeverMixLines) {
    auto sink = std::make_shared<RotatingFileSink>(dir.path(), "zelvo-murek");
    std::vector<std::thread> threads;
    constexpr int THREADS = 8, LINES = 400;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Each thread has a logger of its own and shares only the sink, so keeping lines whole
            // is up to the sink. The thread index also serves as the source line number, for the
            // comparison further down.
            spdlog::logger logger("zelvo_murek::web_server", sink);
            for (int i = 0; i < LINES; ++i)
                logger.log(spdlog::source_loc{"src/x.cpp", t, "f"}, spdlog::level::info, "thread {} line {} {}", t, i,
                           std::string(200, char('a' + t)));
        });
    for (auto& t : threads) t.join();

    // \3{199} asks for the same letter 199 times more after the first, so the 200-character filler
    // must be unbroken. Text of another thread inside a line makes the match fail.
    const std::regex line_form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO )"
                               R"(\[zelvo_murek::web_server\] src/x\.cpp:(\d): thread (\d) line \d+ ([a-h])\3{199})");
    std::istringstream in(current());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line.substr(0, 120);
        // The first number comes from the prefix and the second from the message; if they are
        // equal, both parts were written by the same thread.
        EXPECT_EQ(m[1], m[2]);
        ++count;
    }
    EXPECT_EQ(count, THREADS * LINES);
}

// A current file that would pass its size is rotated out like a day's; the retention rule then
// bounds the folder. Lines come one second apart, or all within one second (restart numbers).
class SizeRotation : public LogFiles, public ::testing::WithParamInterface<seconds> {};

TEST_P(SizeRotation, KeepsEveryFileWithinTheSizeAndTheNewestLinesInOrder) {
    // The limit holds for each file, not for the folder. The folder is bounded by the number of
    // files kept, plus one for the current file.
    constexpr std::uintmax_t MAX = 2000;
    auto sink = std::make_shared<RotatingFileSink>(
        dir.path(), "zelvo-murek", [this] { return now; }, MAX);
    spdlog::logger logger("zelvo_murek", sink);
    constexpr int LINES = 400;  // about 100 bytes each: about 20 files' worth
    for (int i = 0; i < LINES; ++i) {
        logger.log(spdlog::source_loc{"src/x.cpp", 1, "f"}, spdlog::level::info, "line {:04}", i);
        now += GetParam();
    }

    const auto names = files();
    EXPECT_EQ(names.size(), LOG_FILES_KEPT + 1) << "the rotated files beyond the newest seven stay";
    std::uintmax_t total = 0;
    for (const auto& name : names) {
        const auto size = fs::file_size(dir / name);
        EXPECT_LE(size, MAX) << name;
        total += size;
    }
    EXPECT_LE(total, (LOG_FILES_KEPT + 1) * MAX);

    // Newest name first, the current file before all: the lines run back without a gap.
    std::vector<std::string> newest_first(names.begin(), names.end());
    // Descending name order is newest first because the stamps have a fixed width. Within one
    // second ".restart-0001" sorts above ".restart-0000", and both above the plain ".log", which
    // was rotated first.
    std::sort(newest_first.begin(), newest_first.end(), std::greater<>());
    std::erase(newest_first, "zelvo-murek_rCURRENT.log");
    newest_first.insert(newest_first.begin(), "zelvo-murek_rCURRENT.log");
    // One countdown runs through all files, starting at 399. A lost, doubled or misplaced line
    // breaks it at once, even at the border between two files.
    int expected = LINES - 1;
    for (const auto& name : newest_first) {
        std::istringstream in(read_file(dir / name));
        std::vector<int> numbers;
        for (std::string line; std::getline(in, line);) numbers.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) EXPECT_EQ(*it, expected--) << name;
    }
    // The countdown must stop before it reaches the first lines; otherwise nothing was deleted and
    // retention was not tested.
    EXPECT_GT(expected, 0) << "every line was kept";
}

// With 0s the time stands still, so the files differ only by restart number; with 1s they differ
// by stamp.
INSTANTIATE_TEST_SUITE_P(Pace, SizeRotation, ::testing::Values(1s, 0s),
                         [](const auto& info) { return info.param == 0s ? "AllInOneSecond" : "OneASecond"; });

#ifndef _WIN32
// The log names the pages that connected: other users of the machine read none of it.
TEST_F(LogFiles, FilesAreReadableByTheirOwnerOnly) {
    auto sink = std::make_shared<RotatingFileSink>(
        dir.path(), "zelvo-murek", [this] { return now; }, 200);
    spdlog::logger logger("zelvo_murek", sink);
    for (int i = 0; i < 10; ++i) logger.log(spdlog::source_loc{}, spdlog::level::info, "line {}", i);
    // The small size of 200 bytes forces rotations, so the permission check below covers rotated
    // files as well as the current one.
    ASSERT_GT(files().size(), 1u);
    for (const auto& name : files())
        EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << name;
}
#endif

// What a budget lets through of lines that come at the given times (ms from the start).
struct BudgetCase {
    const char* name;
    std::vector<int> at_ms;
    std::vector<int> written;            // the indices of the lines let through
    std::vector<std::uint64_t> counted;  // the count left out, given with each of them
};

// gtest finds this by argument-dependent lookup and prints the name in messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class Budget : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budget, LetsTheFirstLinesOfEachSecondThroughAndCountsTheRest) {
    LineBudget budget("404 Not found");
    const auto start = LineBudget::Clock::now();
    std::vector<int> written;
    std::vector<std::uint64_t> counted;
    for (std::size_t i = 0; i < GetParam().at_ms.size(); ++i) {
        // The time is passed in, so a case that spans a minute runs without waiting.
        const auto pass = budget.take(start + milliseconds(GetParam().at_ms[i]));
        if (!pass.write) continue;
        written.push_back(static_cast<int>(i));
        counted.push_back(pass.left_out);
    }
    EXPECT_EQ(written, GetParam().written);
    EXPECT_EQ(counted, GetParam().counted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Budget,
    ::testing::Values(
        BudgetCase{"AFewLines", {0, 10, 20}, {0, 1, 2}, {0, 0, 0}},
        BudgetCase{"AFloodWithinOneSecond", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3, 4}, {0, 0, 0, 0, 0}},
        BudgetCase{"TheCountComesWithTheNextSecondsFirstLine",
                   {0, 1, 2, 3, 4, 5, 6, 7, 1000, 1001},
                   {0, 1, 2, 3, 4, 8, 9},
                   {0, 0, 0, 0, 0, 3, 0}},
        BudgetCase{
            "ACountWaitsForTheNextLineHoweverLate", {0, 1, 2, 3, 4, 5, 60000}, {0, 1, 2, 3, 4, 6}, {0, 0, 0, 0, 0, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts how often a value of this type is really formatted, which shows whether the arguments of
// a suppressed log line cost anything.
struct CountsFormatting {
    static inline int formatted = 0;
};

}  // namespace
}  // namespace zelvo::log

// A specialization of fmt::formatter has to stand in a namespace that encloses fmt, so the test's
// namespaces are closed before it and opened again after it.
template <>
struct fmt::formatter<zelvo::log::CountsFormatting> : fmt::formatter<std::string_view> {
    auto format(const zelvo::log::CountsFormatting&, format_context& ctx) const {
        ++zelvo::log::CountsFormatting::formatted;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace zelvo::log {
namespace {

TEST_F(LogFiles, StartedLoggerWritesInfoAndNeverFormatsDebug) {
    ASSERT_TRUE(start_logger(dir / "logs", "zelvo-murek"));
    ZLOG_DEBUG(audio_capture, "debug {}", CountsFormatting{});
    ZLOG_INFO(audio_capture, "info {}", CountsFormatting{});
    // Both macros were given such a value, so a total of 1 means that only the info line was
    // formatted.
    EXPECT_EQ(CountsFormatting::formatted, 1);
    const auto text = read_file(dir / "logs" / "zelvo-murek_rCURRENT.log");
    // The "] " directly before the path makes an absolute path fail: the source must be logged
    // relative to the project root.
    EXPECT_NE(text.find("INFO [zelvo_murek::audio_capture] tests/base/logging_test.cpp:"), std::string::npos) << text;
    EXPECT_EQ(text.find("debug"), std::string::npos);
}

TEST_F(LogFiles, StartFailsWhenTheLogsPathIsAFile) {
    std::ofstream(dir / "logs") << "not a folder";
    const auto started = start_logger(dir / "logs", "zelvo-murek");
    // ASSERT ends the test here on an unexpected success, so error() is not called on a result
    // that holds none.
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().report().find("Failed to create log directory"), std::string::npos);
}

}  // namespace
}  // namespace zelvo::log
