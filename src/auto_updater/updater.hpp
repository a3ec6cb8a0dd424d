#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "auto_updater/update_check.hpp"
#include "base/error.hpp"
#include "wake/stop_channel.hpp"

namespace zelvo::auto_updater {

using namespace std::chrono_literals;

// From the end of one check to the start of the next.
inline constexpr auto UPDATE_CHECK_INTERVAL = 3600s;

struct UpdaterSettings {
    std::string current_release;  // the release number every check compares against
    std::chrono::milliseconds check_interval = UPDATE_CHECK_INTERVAL;
    UpdateSource source;
    bool checks_enabled = true;  // false: the task only waits for the stop message
};

// The self-updater until the stop message arrives: a check at once, then after every interval a
// clean-up of the updates folder and another check. The stop message also ends a running check.
// `stop_rx` was subscribed by the caller before this task started; `stop` is the task's own sender,
// held to its end as a parameter of the coroutine and never used to send (only the tray's Exit
// does). Fails only when the current release number does not parse.
boost::asio::awaitable<Result<>> run_updater(std::filesystem::path app_data_dir, StopSender stop, StopReceiver stop_rx,
                                             const std::atomic<std::uint16_t>& active_connections,
                                             UpdaterSettings settings);

// Deletes the updates folder with everything in it; a missing folder is only logged.
Result<> clean_up_updates_dir(const std::filesystem::path& app_data_dir);

}  // namespace zelvo::auto_updater
