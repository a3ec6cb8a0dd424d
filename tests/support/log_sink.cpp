/*
 * Keeps what the loggers write in memory, so that tests can look at it or wait for it. A spdlog
 * sink turns a log message into a Record and hands it to the one LogCapture, which a static
 * initializer creates and installs before main. Logging threads append while tests read, so a
 * mutex guards the list; the queries work on a copy from records(), taken under that lock.
 */
#include "support/log_sink.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>

#include "base/logging.hpp"
#include "support/wait.hpp"

namespace zelvo::testing {

namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CaptureSink(LogCapture& capture) : capture_(capture) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        // The message holds views that need not outlive this call, so they are copied into
        // strings.
        capture_.add({std::string(level.data(), level.size()),
                      std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    LogCapture& capture_;
};

// Installing the sink is not thread-safe, so it happens before main: no thread of a test can log yet.
[[maybe_unused]] const bool installed_at_start = (LogCapture::instance(), true);

}  // namespace

LogCapture& LogCapture::instance() {
    static LogCapture* capture = [] {
        auto* c = new LogCapture;  // never destroyed: detached capture threads may still log
        log::install_sink(std::make_shared<CaptureSink>(*c));
        return c;
    }();
    return *capture;
}

void LogCapture::add(Record record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::vector<Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<Record> LogCapture::take() {
    std::lock_guard lock(mutex_);
    // Reads and empties under one lock, so a record added meanwhile is not lost, as it could be
    // between records() and clear().
    return std::exchange(records_, {});
}

std::vector<Record> LogCapture::records_of(const std::string& target) const {
    std::vector<Record> of;
    for (auto& r : records())
        if (r.target == target) of.push_back(r);
    return of;
}

std::vector<std::string> LogCapture::messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.level == level) out.push_back(r.message);
    return out;
}

bool LogCapture::contains(const std::string& target, const std::string& message) const {
    return std::ranges::any_of(records(), [&](const Record& r) { return r.target == target && r.message == message; });
}

bool LogCapture::wait_for(const std::string& target, const std::string& message,
                          std::chrono::milliseconds timeout) const {
    return wait_for(
        [&](const std::vector<Record>& records) {
            return std::ranges::any_of(records,
                                       [&](const Record& r) { return r.target == target && r.message == message; });
        },
        timeout);
}

bool LogCapture::wait_for(const std::function<bool(const std::vector<Record>&)>& matches,
                          std::chrono::milliseconds timeout) const {
    // `matches` gets a fresh copy on every check, about 10 ms apart, and runs without the lock
    // held, so it does not hold up logging threads.
    return wait_until([&] { return matches(records()); }, timeout, std::chrono::milliseconds(10));
}

}  // namespace zelvo::testing
