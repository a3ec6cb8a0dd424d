#pragma once

// Reads the program's log file back as records, for tests that check what was logged.

#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::testing {

// The loggers' targets.
inline constexpr const char* APP = "zelvo_murek";
inline constexpr const char* WEB = "zelvo_murek::web_server";
inline constexpr const char* CAPTURE = "zelvo_murek::audio_capture";
inline constexpr const char* UPDATER = "zelvo_murek::auto_updater";

struct LogRecord {
    std::string level;    // ERROR, WARN, INFO
    std::string target;   // zelvo_murek::web_server
    std::string source;   // src/main.cpp:141
    std::string message;  // may span several lines
};

std::vector<LogRecord> parse_log(const std::string& text);
std::vector<LogRecord> read_log(const std::filesystem::path& file);

// The index of the first record at or after `from` whose target and message match exactly, or -1.
int find_record(const std::vector<LogRecord>& records, const std::string& target, const std::string& message,
                int from = 0);

}  // namespace zelvo::testing
