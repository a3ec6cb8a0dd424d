#pragma once

// The service's sockets, made so that no program this one starts inherits one (it would keep the
// port or a client's connection open). Each system spells them with its own socket calls, in
// src/platform/<system>/listen_socket.cpp, which the build compiles into the core.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <tuple>

namespace zelvo::platform {

// Opens `acceptor`, bound to `endpoint` and listening; an IPv6 one takes no IPv4 clients when
// `ipv6_only`. On Linux the socket is close-on-exec from its creation, may bind over connections in
// TIME_WAIT (a quick restart) and never blocks the service; on Windows it is bound for exclusive use,
// so no other socket, whatever its options, can bind the port's address beside it.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint, bool ipv6_only = false);

// The next connection (on Linux accept4 with close-on-exec).
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace zelvo::platform
