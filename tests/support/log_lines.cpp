/*
 * Splits log text into records and finds a record by its exact target and message. A line that
 * fits the timestamped pattern opens a new record, and one that does not is joined to the message
 * before it.
 */
#include "support/log_lines.hpp"

#include <regex>
#include <sstream>

#include "support/temp_dir.hpp"

namespace zelvo::testing {

std::vector<LogRecord> parse_log(const std::string& text) {
    static const std::regex first_line(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] (ERROR|WARN|INFO|DEBUG|TRACE) \[([^\]]+)\] (\S+:\d+): (.*)$)");
    std::vector<LogRecord> records;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        // With no record yet, a line that does not fit is dropped.
        if (std::regex_match(line, m, first_line)) records.push_back({m[1], m[2], m[3], m[4]});
        else if (!records.empty()) records.back().message += "\n" + line;  // a continued message
    }
    return records;
}

std::vector<LogRecord> read_log(const std::filesystem::path& file) { return parse_log(read_file(file)); }

// `from` must not be negative; at or past the end the result is -1.
int find_record(const std::vector<LogRecord>& records, const std::string& target, const std::string& message,
                int from) {
    for (int i = from; i < static_cast<int>(records.size()); ++i)
        if (records[i].target == target && records[i].message == message) return i;
    return -1;
}

}  // namespace zelvo::testing
