#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "app/error.hpp"
#include "app/stop_channel.hpp"

namespace zelvo::auto_updater {

// The self-updater until the stop message arrives. `stop_rx` was subscribed by the caller before
// this task started.
boost::asio::awaitable<Result<>> run_updater(std::filesystem::path app_data_dir, StopSender stop,
                                             StopReceiver stop_rx);

}  // namespace zelvo::auto_updater
