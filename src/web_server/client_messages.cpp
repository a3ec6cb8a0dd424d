/*
 * Turns the WebSocket's reads and control frames into a one-place mailbox. The reader coroutine
 * and the control callback both fill message_ through hand_over; take() empties it and wakes the
 * reader, which holds back its next read until then. close() ends the exchange from the owner's
 * side through closing_, which the reader tests after each wait.
 */
#include "web_server/client_messages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

namespace zelvo::web_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

ClientMessages::ClientMessages(WebSocket socket)
    : socket_(std::move(socket)), arrived_(socket_.get_executor()), taken_(socket_.get_executor()) {
    // Beast answers pings and Close itself and returns neither from a read; the callback lets the
    // connection see them. The callback lives in the socket, which this object owns.
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) { on_control_frame(kind); });
}

void ClientMessages::start() {
    // The coroutine holds a shared_ptr to this object, so the object must already be owned by one;
    // that rules out starting from the constructor.
    net::co_spawn(socket_.get_executor(), read_messages(shared_from_this()), net::detached);
}

// Call only while has_message() is true: the optional is dereferenced unchecked.
ClientMessage ClientMessages::take() {
    auto message = std::move(*message_);
    // Moving out of the optional leaves it engaged; without the reset the reader would go on
    // waiting for a free place.
    message_.reset();
    taken_.notify();
    return message;
}

void ClientMessages::close() {
    // Set before the socket goes down, so that the read this aborts is not handed over as an error
    // message.
    closing_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(socket_).close();
    // The reader may be waiting for take() rather than reading; it must wake to see closing_ and
    // release its reference.
    taken_.notify();
}

void ClientMessages::on_control_frame(websocket::frame_type kind) {
    if (kind == websocket::frame_type::close) {
        // Only noted here: the pending read then fails with "closed", and the reader delivers the
        // close message in its turn.
        close_seen_ = true;
        return;
    }
    // Pings and pongs only matter as a first message; while one is waiting, more are dropped.
    if (!message_ && !closing_)
        hand_over(
            {kind == websocket::frame_type::ping ? ClientMessage::Kind::ping : ClientMessage::Kind::pong, {}, {}});
}

void ClientMessages::hand_over(ClientMessage message) {
    // Stored before either wake-up, so whoever resumes finds the message in place.
    message_ = std::move(message);
    arrived_.notify();
    arrival_.emit(net::cancellation_type::terminal);
}

net::awaitable<void> ClientMessages::read_messages(std::shared_ptr<ClientMessages> self) {
    using Kind = ClientMessage::Kind;
    for (;;) {
        const auto [ec, size] = co_await self->socket_.async_read(self->buffer_, net::as_tuple(net::use_awaitable));
        if (self->closing_) co_return;

        ClientMessage message{Kind::text, {}, {}};
        if (!ec) {
            if (self->socket_.got_text()) message.text = beast::buffers_to_string(self->buffer_.data());
            else message.kind = Kind::binary;
            // The text has been copied out by now; leftover bytes would be put in front of the
            // next message.
            self->buffer_.consume(self->buffer_.size());
        } else if (ec == websocket::error::closed) {
            message.kind = Kind::close;
        } else if (ec == net::error::eof) {
            message.kind = Kind::end;
        } else {
            message.kind = Kind::error;
            message.error = ec;
        }

        while (self->message_ && !self->closing_) co_await self->taken_.wait();
        // close() also ends the wait above, with the place possibly still occupied.
        if (self->closing_) co_return;
        const bool last = message.kind == Kind::close || message.kind == Kind::end || message.kind == Kind::error;
        self->hand_over(std::move(message));
        if (last) co_return;
    }
}

}  // namespace zelvo::web_server
