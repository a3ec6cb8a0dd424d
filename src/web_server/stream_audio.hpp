#pragma once

// One streaming connection: one configuration message in, audio packets out, until the client
// closes, a send or receive fails, or the capture thread stops.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "audio_capture/application.hpp"
#include "audio_capture/capture_thread.hpp"
#include "web_server/client_messages.hpp"

namespace zelvo::web_server {

using namespace std::chrono_literals;

inline constexpr auto CONFIG_TIMEOUT = 5s;                  // for the configuration message, from the connection
inline constexpr std::size_t PACKET_CHANNEL_CAPACITY = 32;  // packets queued between capture thread and connection
inline constexpr auto CAPTURE_CHECK_PERIOD = 1s;            // how often the connection looks whether its capture ended
inline constexpr auto CAPTURE_END_LOOK = 20ms;              // after the channel's end: the thread is finishing

// Runs the connection to its end, then takes it off `active_connections` (which counted it when it
// was admitted) and logs the outcome. `capture` is what the connection's capture thread runs; a
// packet the client has not taken within `send_timeout` ends the connection.
// `application_capture` gives what runs for an "application" request (empty: such requests are refused).
boost::asio::awaitable<void> stream_audio(WebSocket socket, audio_capture::CaptureRoutine capture,
                                          audio_capture::ApplicationAccess::CaptureFor application_capture,
                                          std::chrono::milliseconds send_timeout,
                                          std::atomic<std::uint16_t>& active_connections);

}  // namespace zelvo::web_server
