#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string_view>

#include "app/stop_channel.hpp"
#include "audio_capture/capture_thread.hpp"

namespace zelvo::web_server {

struct ServerOptions {
    boost::asio::ip::tcp::endpoint endpoint;  // 127.0.0.1:8505 in the program, port 0 in tests
    audio_capture::CaptureRoutine capture;     // what each streaming connection's capture thread runs
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;  // told the bound address
};

// The local service until the stop message arrives, then a graceful stop: no new connection,
// exchanges under way completed, streaming connections left to the runtime. `stop_rx` was
// subscribed by the caller before this task started, so an early stop is never missed. When the
// endpoint cannot be bound it returns at once, with "error binding to {}: {}" on standard error.
boost::asio::awaitable<void> run_web_server(StopSender stop, StopReceiver stop_rx, std::string_view app_version,
                                            ServerOptions options);

}  // namespace zelvo::web_server
