#pragma once

// The streaming connection's WebSocket with one long-lived read of its own. A cancelled WebSocket
// read leaves the stream unusable, so the read is never raced against other waits: a reader
// coroutine hands over one message at a time and reads the next only after the loop has taken it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>

#include "wake/coroutine_wake.hpp"
#include "web_server/upgraded_stream.hpp"

namespace zelvo::web_server {

using WebSocket = boost::beast::websocket::stream<UpgradedStream>;

struct ClientMessage {
    enum class Kind { text, binary, ping, pong, close, end, error };
    Kind kind;
    std::string text;                 // a text message's content
    boost::system::error_code error;  // a receive error
};

class ClientMessages : public std::enable_shared_from_this<ClientMessages> {
public:
    explicit ClientMessages(WebSocket socket);

    // Starts the reader; it keeps the connection alive until it ends.
    void start();

    WebSocket& socket() { return socket_; }

    bool has_message() const { return message_.has_value(); }
    // The waiting message; the reader then goes on. After close, end or error nothing follows.
    ClientMessage take();
    // Completes when a message may have arrived (or when cancelled).
    boost::asio::awaitable<void> wait_message() { return arrived_.wait(); }
    // A message's arrival also emits here: a wait bound to this slot ends when one arrives.
    boost::asio::cancellation_slot arrival_slot() { return arrival_.slot(); }

    // The client's Close frame has been seen (the read then ends with "closed").
    bool close_seen() const { return close_seen_; }

    // Closes the socket and stops the reader.
    void close();

private:
    static boost::asio::awaitable<void> read_messages(std::shared_ptr<ClientMessages> self);
    void on_control_frame(boost::beast::websocket::frame_type kind);
    void hand_over(ClientMessage message);

    WebSocket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<ClientMessage> message_;
    CoroutineWake arrived_;
    boost::asio::cancellation_signal arrival_;
    CoroutineWake taken_;
    bool close_seen_ = false;
    bool closing_ = false;
};

}  // namespace zelvo::web_server
