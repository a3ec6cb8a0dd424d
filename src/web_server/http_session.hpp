#pragma once

// One HTTP/1.1 connection of the local service: requests through the Host check, the cross-origin
// layer and the routes, refusals through handle_rejection, an admitted upgrade handed to
// stream_audio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "audio_capture/capture_thread.hpp"
#include "wake/coroutine_wake.hpp"
#include "web_server/peer_check_worker.hpp"
#include "web_server/web_server.hpp"

namespace zelvo::web_server {

// How long a page waits for the list of programs before it is answered with a failure.
inline constexpr std::chrono::milliseconds APPLICATION_LIST_DEADLINE{3000};

struct HttpSession {
    explicit HttpSession(boost::asio::ip::tcp::socket socket) : stream(std::move(socket)), lowest(&stream) {}
    boost::beast::tcp_stream stream;
    boost::beast::tcp_stream* lowest;  // `stream`, or the upgrading WebSocket's once it has moved there
    bool idle = true;                  // waiting for the next request
};

// What the sessions share with the server, which drains them on stop.
struct ServerState {
    ServerState(const boost::asio::any_io_executor& executor, std::string_view app_version, ServerOptions options);

    // Stops accepting work: idle sessions are closed, busy ones end after their answer.
    void begin_drain();
    // Closes every session still there: the drain has had its time.
    void close_sessions();
    bool drained() const { return sessions.empty(); }

    std::string_view app_version;
    ServerOptions options;
    std::uint16_t port = 0;  // the bound one; a request's Host must name it
    bool stopping = false;
    bool refusing = false;                      // new connections are closed for the sessions' limit
    std::size_t pending_checks = 0;             // accepted connections whose owner is being looked up
    PeerCheckWorker peer_checks;                // the owner lookups, off this thread
    std::unordered_set<HttpSession*> sessions;  // accepted, not yet ended or upgraded
    CoroutineWake session_ended;                // notified whenever a session ends
};

// Serves `session`, which the caller has put on the server's list; takes it off when done.
boost::asio::awaitable<void> serve_http(std::shared_ptr<ServerState> server, std::unique_ptr<HttpSession> session);

}  // namespace zelvo::web_server
