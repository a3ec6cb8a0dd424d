#include "web_server/listen_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <winsock2.h>

namespace zelvo::platform {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Without it any process, of any user, could bind the same address and port with SO_REUSEADDR and
// take the service's connections; it has effect only when set before bind.
boost::system::error_code use_exclusively(tcp::acceptor& acceptor) {
    const BOOL exclusive = TRUE;
    if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) == SOCKET_ERROR)
        return {WSAGetLastError(), boost::system::system_category()};
    return {};
}

}  // namespace

// Windows starts the installer with no handle inherited, so Asio's own sockets serve.
boost::system::error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool ipv6_only) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ec = use_exclusively(acceptor);
    if (!ec && ipv6_only) acceptor.set_option(net::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    return ec;
}

net::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_connection(tcp::acceptor& acceptor) {
    co_return co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
}

}  // namespace zelvo::platform
