#pragma once

// Every record the program's loggers write in-process, kept in memory for tests that check what was logged.

#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/log_lines.hpp"  // the target names

namespace zelvo::testing {

struct Record {
    std::string level;  // error, warning, info
    std::string target;
    std::string message;
    bool operator==(const Record&) const = default;
};

inline void PrintTo(const Record& r, std::ostream* os) { *os << r.level << " [" << r.target << "] " << r.message; }

// Installed as the loggers' one sink while the test program starts, before any test or thread logs.
class LogCapture {
public:
    static LogCapture& instance();

    void clear();
    std::vector<Record> records() const;
    std::vector<Record> take();  // the records so far, cleared
    std::vector<Record> records_of(const std::string& target) const;
    // The messages of the records at `level`, in order.
    std::vector<std::string> messages(const std::string& level) const;
    bool contains(const std::string& target, const std::string& message) const;
    // Waits until a record with this target and message exists, or one `matches`.
    bool wait_for(const std::string& target, const std::string& message,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_for(const std::function<bool(const std::vector<Record>&)>& matches,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    void add(Record record);

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace zelvo::testing
