#include "web_server/listen_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelvo::platform {

namespace net = boost::asio;
using net::ip::tcp;

boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool ipv6_only) {
    boost::system::error_code ec;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    else if (acceptor.assign(endpoint.protocol(), fd, ec); ec) ::close(fd);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && ipv6_only) acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor.native_non_blocking(true, ec);  // accept4 must never block the service
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    return ec;
}

net::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& acceptor) {
    const auto executor = co_await net::this_coro::executor;
    for (;;) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::as_tuple(net::use_awaitable));
        if (ec) co_return std::tuple{ec, tcp::socket(executor)};
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection may have vanished between the wait and the accept; that is no failure
            // of the listener, so wait again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()),
                                 tcp::socket(executor)};
        }
        tcp::socket socket(executor);
        socket.assign(acceptor.local_endpoint().protocol(), fd, ec);
        if (ec) ::close(fd);
        co_return std::tuple{ec, std::move(socket)};
    }
}

}  // namespace zelvo::platform
