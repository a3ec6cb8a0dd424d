/*
 * Holds the logger of each target, points them all at one shared sink, and meters lines that could
 * flood it. Until a sink is installed the loggers have none and their records go nowhere, so
 * start_logger or install_sink has to run before the first line that matters.
 */
#include "base/logging.hpp"

#include "base/rotating_file_sink.hpp"
#include "base/text.hpp"

#include <array>
#include <system_error>
#include <utility>

namespace zelvo::log {

namespace {

// In the order of Target.
constexpr auto TARGET_NAMES = std::to_array<const char*>({
    "zelvo_murek",
    "zelvo_murek::web_server",
    "zelvo_murek::audio_capture",
    "zelvo_murek::auto_updater",
});
static_assert(TARGET_NAMES.size() == TARGET_COUNT, "every log target needs its name in TARGET_NAMES");

std::array<spdlog::logger*, TARGET_COUNT>& loggers() {
    // Leaked on purpose: capture threads may still log while the process ends.
    static auto* all = [] {
        auto* a = new std::array<spdlog::logger*, TARGET_COUNT>{};
        for (std::size_t i = 0; i < a->size(); ++i) {
            (*a)[i] = new spdlog::logger(TARGET_NAMES[i]);
            (*a)[i]->set_level(spdlog::level::info);
        }
        return a;
    }();
    return *all;
}

}  // namespace

spdlog::logger& logger(Target target) { return *loggers()[static_cast<std::size_t>(target)]; }

void install_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    sink->set_level(spdlog::level::info);
    for (auto* l : loggers()) {
        // Replaces the list rather than adding to it, so a second call does not write lines twice.
        l->sinks().assign({sink});
        l->set_level(spdlog::level::info);
        l->flush_on(spdlog::level::off);
    }
}

LineBudget::Pass LineBudget::take(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The window opens with a line, not on a whole clock second: one opened at 0.9 s lasts until
    // 1.9 s.
    if (now - second_ >= std::chrono::seconds(1)) {
        second_ = now;
        written_ = 0;
    }
    if (written_ >= LINES_PER_SECOND) {
        ++left_out_;
        return {};
    }
    ++written_;
    // Taking and clearing the count under the lock means one caller reports it: after seven calls
    // in one window, the next window's first line gets 2.
    return {true, std::exchange(left_out_, 0)};
}

Result<> start_logger(const std::filesystem::path& logs_dir, std::string_view base_name) {
    std::error_code ec;
    std::filesystem::create_directories(logs_dir, ec);
    // A path that is not a folder must fail here, before the sinks are replaced.
    if (!ec && !std::filesystem::is_directory(logs_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail(fmt::format("Failed to create log directory {}", zelvo::quoted(logs_dir)), Error::from(ec));

    install_sink(std::make_shared<RotatingFileSink>(logs_dir, std::string(base_name)));
    return {};
}

}  // namespace zelvo::log
