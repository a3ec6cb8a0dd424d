#pragma once

// One streaming connection: one configuration message in, audio packets out, until the client
// closes, a send or receive fails, or the capture thread stops.

#include <boost/asio/awaitable.hpp>

#include "audio_capture/capture_thread.hpp"
#include "web_server/client_messages.hpp"

namespace zelvo::web_server {

// Runs the connection to its end, then takes it off active_connections and logs the outcome.
// `capture` is what the connection's capture thread runs.
boost::asio::awaitable<void> stream_audio(WebSocket socket, audio_capture::CaptureRoutine capture);

}  // namespace zelvo::web_server
