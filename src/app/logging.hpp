#pragma once

// The process-wide logger: one spdlog logger per target, all sharing one sink.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app/error.hpp"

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
