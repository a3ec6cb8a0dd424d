/*
 * Defines the one shared connection count, atomic and zero at start.
 */
#include "web_server/active_connections.hpp"

namespace zelvo::web_server {

std::atomic<std::uint16_t> active_connections = 0;

}  // namespace zelvo::web_server
