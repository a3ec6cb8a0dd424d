/*
 * Builds the paths and texts that tests of the whole program expect, and checks how a run's log
 * ends. The banner also marks where a run begins in a log that may hold several. ProgramHome's
 * environment points the program at the data home that the path helpers start from.
 */
#include "support/program_home.hpp"

#include <fmt/format.h>

namespace zelvo::testing {

namespace fs = std::filesystem;

std::string product_title() { return fmt::format("{} (v{})", PRODUCT_NAME, APP_VERSION); }

std::string banner() { return "Starting " + product_title(); }

fs::path program_data_dir(const fs::path& data_home) { return data_home / MAKER_FOLDER_NAME / PRODUCT_NAME; }

fs::path current_log_in(const fs::path& logs_dir, std::string_view base_name) {
    return logs_dir / fmt::format("{}_rCURRENT.log", base_name);
}

fs::path current_log_file(const fs::path& data_home, std::string_view base_name) {
    return current_log_in(program_data_dir(data_home) / LOGS_DIR_NAME, base_name);
}

void expect_orderly_shutdown(const std::vector<LogRecord>& all) {
    int start = -1;
    // No break here, so the last banner wins and earlier runs are left out.
    for (int i = 0; i < static_cast<int>(all.size()); ++i)
        if (all[i].message == banner()) start = i;
    ASSERT_GE(start, 0) << "no banner in the log";
    const std::vector log(all.begin() + start, all.end());
    const int server_own = find_record(log, WEB, "WebSocket server stopped");
    const int updater_own = find_record(log, UPDATER, "Updater: Received stop signal, exiting...");
    const int server_main = find_record(log, APP, "WebSocket server stopped");
    const int updater_main = find_record(log, APP, "Auto updater stopped");
    // The banner is index 0 and a missing line is -1, so 1 or more means found. The shortest
    // passing log has the banner at 0, the workers' lines at 1 and 2 and the main thread's at 3
    // and 4, where 4 is the size 5 minus 1.
    EXPECT_GE(server_own, 1);
    EXPECT_GE(updater_own, 1);
    EXPECT_LT(server_own, server_main);
    EXPECT_LT(server_main, updater_main);
    EXPECT_LT(updater_own, updater_main);
    EXPECT_EQ(updater_main, static_cast<int>(log.size()) - 1);
}

std::map<std::string, std::string> ProgramHome::env(bool with_bus) const {
    std::map<std::string, std::string> env{{"XDG_DATA_HOME", data_home().string()}, {"HOME", home.path().string()}};
    if (!with_bus) env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    return env;
}

}  // namespace zelvo::testing
