#pragma once

// One HTTP/1.1 connection of the local service: requests through the cross-origin layer and the
// routes, refusals through handle_rejection, an admitted upgrade handed to stream_audio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string_view>
#include <unordered_set>

#include "audio_capture/capture_thread.hpp"

namespace zelvo::web_server {

struct HttpSession;

// What the sessions share with the server, which drains them on stop.
struct ServerState {
    explicit ServerState(const boost::asio::any_io_executor& executor);

    // Stops accepting work: idle sessions are closed, busy ones end after their answer.
    void begin_drain();
    bool drained() const { return sessions.empty(); }

    std::string_view app_version;
    audio_capture::CaptureRoutine capture;
    bool stopping = false;
    std::unordered_set<HttpSession*> sessions;
    boost::asio::steady_timer session_ended;  // cancelled whenever a session ends
};

boost::asio::awaitable<void> serve_http(std::shared_ptr<ServerState> server, boost::asio::ip::tcp::socket socket);

}  // namespace zelvo::web_server
