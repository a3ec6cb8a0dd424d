#include "web_server/listen_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelvo::platform {

namespace net = boost::asio;
using net::ip::tcp;

// Windows starts the installer with no handle inherited, so Asio's own sockets serve.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    return ec;
}

net::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& acceptor) {
    co_return co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
}

}  // namespace zelvo::platform
