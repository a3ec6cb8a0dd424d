#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/local_time.hpp"

namespace zelvo::log {

// Writes every record straight to <base>_rCURRENT.log and rotates it out with the first line of a
// new local day, keeping the newest LOG_FILES_KEPT rotated files.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    RotatingFileSink(std::filesystem::path dir, std::string base_name, Clock clock = std::chrono::system_clock::now);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    bool begin_first_file(const LocalTime& now);
    void rotate(const LocalTime& now);
    bool open_current();
    std::filesystem::path rotated_path(const LocalTime& begun) const;
    void delete_old_files();

    std::filesystem::path dir_;
    std::string base_;
    Clock clock_;
    std::ofstream file_;
    std::optional<LocalTime> begun_;  // empty until a current file of this run exists
};

}  // namespace zelvo::log
