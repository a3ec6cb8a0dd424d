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
// From the start to the first check, plus up to half as much again at random. The Restart Manager
// restarts a program after an upgrade only if it has run for 60 s: a first check sooner, finding an
// upgrade that then rolls back, would leave the user without the program until the next sign-in.
// The spread also keeps the checks of machines that all sign in at nine out of step.
inline constexpr auto FIRST_CHECK_DELAY = 60s;

struct UpdaterSettings {
    std::string current_release;  // the release number every check compares against
    std::chrono::milliseconds check_interval = UPDATE_CHECK_INTERVAL;
    std::chrono::milliseconds first_check_delay = FIRST_CHECK_DELAY;
    std::chrono::milliseconds first_check_jitter = FIRST_CHECK_DELAY / 2;  // at most this much more
    UpdateSource source;
    bool checks_enabled = true;  // false: the task only waits for the stop message
};

// The self-updater until the stop message arrives: a check after the first delay, then after every interval a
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
