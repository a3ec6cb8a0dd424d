#pragma once

// Who is at the other end of a loopback TCP connection.

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace zelvo::platform {

// Succeeds when the socket at `peer`, connected to this program's `local` endpoint, belongs to the
// user this program runs as. The error names the reason otherwise: another user's socket, or one
// whose owner cannot be found. Called for each accepted connection, before anything is read.
Result<> check_peer_user(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer);

// Whose is the socket that a connection to `listener` would reach: true when it belongs to this
// program's user, false when nothing listens there; the error names another user's socket, or one
// whose owner cannot be found. A listener on the wildcard address at that port counts.
Result<bool> check_listener_user(const boost::asio::ip::tcp::endpoint& listener);

}  // namespace zelvo::platform
