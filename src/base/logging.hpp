#pragma once

// The process-wide logger: one spdlog logger per target, all sharing one sink.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.hpp"

namespace zelvo::log {

// One logger each; count_ is not a target.
enum class Target { app, web_server, audio_capture, auto_updater, count_ };
inline constexpr std::size_t TARGET_COUNT = static_cast<std::size_t>(Target::count_);

// Never destroyed, so detached threads may log until the process is gone.
spdlog::logger& logger(Target target);

// Routes every target to `sink` at level Info. Not thread-safe: call before any thread logs.
void install_sink(std::shared_ptr<spdlog::sinks::sink> sink);

// Starts the rotating file logger in `logs_dir`, creating the folder; the files are named after `base_name`.
Result<> start_logger(const std::filesystem::path& logs_dir, std::string_view base_name);

// Lines of one kind that a client can cause at will (refusals): a flood must not fill the disk.
inline constexpr int LINES_PER_SECOND = 5;

// Lets the first LINES_PER_SECOND lines of each second through and counts the rest; the count
// is written before the next line let through. Safe to share between threads.
class LineBudget {
public:
    using Clock = std::chrono::steady_clock;
    explicit LineBudget(std::string_view kind) : kind_(kind) {}

    struct Pass {
        bool write = false;
        std::uint64_t left_out = 0;  // lines dropped since the last one written
    };
    Pass take(Clock::time_point now = Clock::now());
    std::string_view kind() const { return kind_; }

private:
    std::string_view kind_;  // a built-in text naming the lines, shown with the count
    std::mutex mutex_;
    Clock::time_point second_{};
    int written_ = 0;
    std::uint64_t left_out_ = 0;
};

}  // namespace zelvo::log

// The level test comes first, so a dropped record is never formatted.
#define ZLOG(target, level, ...)                                                                             \
    do {                                                                                                     \
        auto& zlog_logger_ = ::zelvo::log::logger(::zelvo::log::Target::target);                             \
        if (zlog_logger_.should_log(level))                                                                  \
            zlog_logger_.log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__); \
    } while (false)

#define ZLOG_ERROR(target, ...) ZLOG(target, ::spdlog::level::err, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(target, ::spdlog::level::warn, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(target, ::spdlog::level::info, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(target, ::spdlog::level::debug, __VA_ARGS__)

// A line of `budget`'s kind, if the budget lets it through, after the count of those left out.
#define ZLOG_LIMITED(budget, target, line_level, ...)                                                           \
    do {                                                                                                        \
        const auto zlog_pass_ = (budget).take();                                                                \
        if (!zlog_pass_.write) break;                                                                           \
        if (zlog_pass_.left_out)                                                                                \
            ZLOG(target, ::spdlog::level::warn, "Left out {} lines: {}", zlog_pass_.left_out, (budget).kind()); \
        ZLOG(target, line_level, __VA_ARGS__);                                                                  \
    } while (false)
