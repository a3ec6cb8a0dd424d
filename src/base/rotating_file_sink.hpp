#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/local_time.hpp"
#include "base/log_file.hpp"

namespace zelvo::log {

// Rotated files kept beside the current one.
inline constexpr std::size_t LOG_FILES_KEPT = 7;

// The size past which the current file is rotated out: with LOG_FILES_KEPT rotated files the
// folder stays within about 80 MiB whatever is logged.
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 10 * 1024 * 1024;

// Writes every record straight to <base>_rCURRENT.log (readable by its owner only: it names the
// pages that connected) and rotates it out with the first line of a new local day or when it would
// pass `max_bytes`, keeping the newest LOG_FILES_KEPT rotated files.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    RotatingFileSink(std::filesystem::path dir, std::string base_name, Clock clock = std::chrono::system_clock::now,
                     std::uintmax_t max_bytes = LOG_FILE_MAX_BYTES);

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
    std::uintmax_t max_bytes_;
    std::uintmax_t written_ = 0;  // bytes in the current file
    LogFile file_;
    std::optional<LocalTime> begun_;  // empty until a current file of this run exists
};

}  // namespace zelvo::log
