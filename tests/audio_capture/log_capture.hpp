#pragma once

// Collects the audio_capture records logged in-process, for tests that check what was logged.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelvo::testing {

struct CapturedRecord {
    std::string level;  // "warning", "info", "error"
    std::string logger;
    std::string message;
    friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The one sink of the process, installed on first use (before any capture thread logs).
    static CollectingSink& instance();

    std::vector<CapturedRecord> take();
    std::vector<std::string> messages(const std::string& level);  // does not clear

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::vector<CapturedRecord> records_;
};

}  // namespace zelvo::testing
