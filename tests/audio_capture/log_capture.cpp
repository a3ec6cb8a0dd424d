/*
 * Keeps log records in memory so tests can read back what was logged: the first call to instance()
 * installs the sink, after which take() empties the list and messages() filters it by level.
 */
#include "log_capture.hpp"

#include "app/logging.hpp"

namespace zelvo::testing {

CollectingSink& CollectingSink::instance() {
    static const auto sink = [] {
        auto s = std::make_shared<CollectingSink>();
        log::install_sink(s);
        return s;
    }();
    return *sink;
}

// The base class already holds mutex_ here, and std::mutex must not be locked twice. The strings
// are copied because the message's views may not outlive the call.
void CollectingSink::sink_it_(const spdlog::details::log_msg& msg) {
    records_.push_back({std::string(spdlog::level::to_string_view(msg.level).data(),
                                    spdlog::level::to_string_view(msg.level).size()),
                        std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size())});
}

std::vector<CapturedRecord> CollectingSink::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
}

std::vector<std::string> CollectingSink::messages(const std::string& level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.level == level) out.push_back(r.message);
    return out;
}

}  // namespace zelvo::testing
