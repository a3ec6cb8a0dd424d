#pragma once

// The development origin, http://localhost:3010, is a page on this machine: any account can serve
// one on that port. It is let through only while what listens there runs as this program's user.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "web_server/cors.hpp"

namespace zelvo::web_server {

inline constexpr std::string_view DEVELOPMENT_ORIGIN = ALLOWED_ORIGINS[0];
inline constexpr std::uint16_t DEVELOPMENT_PORT = 3010;

// Whose is the socket listening at an endpoint: true for this user's, false for none, an error for
// another user's or one whose owner cannot be found (the platform's check_listener_user).
using ListenerCheck = std::function<Result<bool>(const boost::asio::ip::tcp::endpoint&)>;

// Succeeds when something listens on 127.0.0.1 or [::1] at the development port and every such
// listener is this user's: a browser that resolves localhost may reach either.
Result<> check_development_origin(const ListenerCheck& check);

}  // namespace zelvo::web_server
