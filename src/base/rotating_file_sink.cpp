#include "base/rotating_file_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace zelvo::log {

namespace fs = std::filesystem;

namespace {

// The logger reports its own trouble on standard error, never in its own file.
void report(std::string_view what, const std::error_code& ec) {
    fmt::print(stderr, "zelvo-murek logger: {}: {}\n", what, ec.message());
}

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
    }
}

}  // namespace

RotatingFileSink::RotatingFileSink(fs::path dir, std::string base_name, Clock clock, std::uintmax_t max_bytes)
    : dir_(std::move(dir)), base_(std::move(base_name)), clock_(std::move(clock)), max_bytes_(max_bytes) {}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    const auto now = LocalTime::from(clock_());
    if (!begun_) {
        if (!begin_first_file(now)) return;  // the line is lost; the next one tries again
    } else if (now.date != begun_->date) {
        rotate(now);
    }

    const auto target = msg.logger_name.size() ? std::string_view(msg.logger_name.data(), msg.logger_name.size())
                                               : std::string_view("<unnamed>");
    const auto* file = msg.source.filename ? msg.source.filename : "<unnamed>";
    const auto line = msg.source.filename ? msg.source.line : 0;
    fmt::memory_buffer out;
    fmt::format_to(std::back_inserter(out), "[{}] {} [{}] {}:{}: {}\n", now.line_stamp(), level_name(msg.level), target,
                   file, line, std::string_view(msg.payload.data(), msg.payload.size()));

    if (begun_ && written_ > 0 && written_ + out.size() > max_bytes_) rotate(now);

    // One unbuffered write per line: it is in the file when the call returns.
    const bool written = file_.write(std::string_view(out.data(), out.size()));
    written_ += out.size();
    if (!written) report("writing a log line failed", std::make_error_code(std::errc::io_error));
}

bool RotatingFileSink::begin_first_file(const LocalTime& now) {
    const auto current = dir_ / (base_ + "_rCURRENT.log");
    std::error_code ec;
    if (fs::exists(current, ec)) {
        fs::rename(current, rotated_path(now), ec);
        if (ec) {
            report("renaming the current log file left by an earlier run failed", ec);
            return false;
        }
    }
    delete_old_files();
    if (!open_current()) return false;
    begun_ = now;
    return true;
}

void RotatingFileSink::rotate(const LocalTime& now) {
    file_.close();
    std::error_code ec;
    fs::rename(dir_ / (base_ + "_rCURRENT.log"), rotated_path(*begun_), ec);
    if (ec) {
        // Keep writing to the old file rather than emptying it; the next line tries again.
        report("rotating the log file failed", ec);
        file_.open(dir_ / (base_ + "_rCURRENT.log"), /*append=*/true);
        return;
    }
    if (open_current()) begun_ = now;
    delete_old_files();
}

bool RotatingFileSink::open_current() {
    if (!file_.open(dir_ / (base_ + "_rCURRENT.log"), /*append=*/false)) {
        report("creating the current log file failed", std::make_error_code(std::errc::io_error));
        return false;
    }
    written_ = 0;
    return true;
}

fs::path RotatingFileSink::rotated_path(const LocalTime& begun) const {
    const auto stamp = base_ + "_r" + begun.file_stamp();
    auto path = dir_ / (stamp + ".log");
    std::error_code ec;
    const bool taken = fs::exists(path, ec);

    // Taken: use one more than the highest ".restart-NNNN" already present for this stamp. Also
    // when the plain name has gone while numbered ones stay (files rotated by size within one
    // second, the oldest deleted): the plain name would sort as the oldest of them.
    const auto prefix = stamp + ".restart-";
    int next = 0;
    bool numbered = false;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const auto name = entry.path().filename().string();
        if (name.size() != prefix.size() + 8 || !name.starts_with(prefix) || !name.ends_with(".log")) continue;
        const auto digits = std::string_view(name).substr(prefix.size(), 4);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit((unsigned char)c); })) continue;
        next = std::max(next, std::stoi(std::string(digits)) + 1);
        numbered = true;
    }
    if (!taken && !numbered) return path;
    return dir_ / fmt::format("{}{:04}.log", prefix, next);
}

void RotatingFileSink::delete_old_files() {
    const auto prefix = base_ + "_r";
    std::vector<std::string> rotated;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
        const auto name = entry.path().filename().string();
        if (name.size() > prefix.size() && name.starts_with(prefix) &&
            std::isdigit(static_cast<unsigned char>(name[prefix.size()])) &&
            (name.ends_with(".log") || name.ends_with(".gz")))
            rotated.push_back(name);
    }
    if (ec) report("listing the log folder failed", ec);
    if (rotated.size() <= LOG_FILES_KEPT) return;

    // The stamp sorts as text in time order: newest first, drop the rest.
    std::sort(rotated.begin(), rotated.end(), std::greater<>());
    for (std::size_t i = LOG_FILES_KEPT; i < rotated.size(); ++i) {
        fs::remove(dir_ / rotated[i], ec);
        if (ec) report("deleting an old log file failed", ec);
    }
}

}  // namespace zelvo::log
