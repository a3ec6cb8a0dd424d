#pragma once

// What the tests that start the whole program share: where it keeps its data and log under a data
// home, the texts it starts with, and how a run's log ends when the program stops in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/constants.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {

// "Zelvo Murek (v0.7.0-a)": the product and this build's version, as the tray shows them.
std::string product_title();
// "Starting Zelvo Murek (v0.7.0-a)": each run's first line, in the log and on standard output.
std::string banner();

// The program's folder under `data_home` (XDG_DATA_HOME on Linux, the local application data on Windows).
std::filesystem::path program_data_dir(const std::filesystem::path& data_home);
// The current log file in `logs_dir`, and the program's under `data_home`; both named after the program file.
std::filesystem::path current_log_in(const std::filesystem::path& logs_dir,
                                     std::string_view base_name = DEFAULT_LOG_BASE_NAME);
std::filesystem::path current_log_file(const std::filesystem::path& data_home,
                                       std::string_view base_name = DEFAULT_LOG_BASE_NAME);

// The last run's records, from its banner on, end in order: both workers' own stop lines, then the
// main thread's two, the updater's last.
void expect_orderly_shutdown(const std::vector<LogRecord>& log);

// A temporary home for the program: its data folder, its log and its environment.
struct ProgramHome : ::testing::Test {
    TempDir home;
    std::filesystem::path data_home() const { return home / "data"; }
    std::filesystem::path data_dir() const { return program_data_dir(data_home()); }
    std::filesystem::path log_file(std::string_view base_name = DEFAULT_LOG_BASE_NAME) const {
        return current_log_file(data_home(), base_name);
    }
    // The data home and HOME in the temporary home; without a session bus the program runs without a tray icon.
    std::map<std::string, std::string> env(bool with_bus = false) const;
};

}  // namespace zelvo::testing
