#pragma once

// The TCP stream of an upgraded connection. The HTTP reader may have read past the upgrade request
// (a client can send its first WebSocket frame in the same write); those bytes are read first.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <utility>

namespace zelvo::web_server {

class UpgradedStream {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    using next_layer_type = boost::beast::tcp_stream;

    UpgradedStream(boost::beast::tcp_stream stream, boost::beast::flat_buffer early_bytes)
        : stream_(std::move(stream)), early_bytes_(std::move(early_bytes)) {}

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    next_layer_type& next_layer() noexcept { return stream_; }
    const next_layer_type& next_layer() const noexcept { return stream_; }

    template <class MutableBuffers, class ReadToken>
    auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
        return boost::asio::async_initiate<ReadToken, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (early_bytes_.size() == 0) {
                    stream_.async_read_some(into, std::move(handler));
                    return;
                }
                const auto copied = boost::asio::buffer_copy(into, early_bytes_.data());
                early_bytes_.consume(copied);
                // Completes as a read would: later, never inside this call.
                const auto executor = boost::asio::get_associated_executor(handler, stream_.get_executor());
                boost::asio::post(
                    executor, boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, copied));
            },
            token, buffers);
    }

    template <class ConstBuffers, class WriteToken>
    auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
        return stream_.async_write_some(buffers, std::forward<WriteToken>(token));
    }

private:
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer early_bytes_;
};

// The WebSocket layer ends a connection through these; the TCP stream's own do the work.
inline void teardown(boost::beast::role_type role, UpgradedStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradedStream& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace zelvo::web_server
