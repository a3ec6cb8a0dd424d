#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "app/stop_channel.hpp"

namespace zelvo::web_server {

// The local service on `endpoint` until the stop message arrives. `stop_rx` was subscribed by the
// caller before this task started, so an early stop is never missed.
boost::asio::awaitable<void> run_web_server(StopSender stop, StopReceiver stop_rx, std::string_view app_version,
                                            boost::asio::ip::tcp::endpoint endpoint);

}  // namespace zelvo::web_server
