#pragma once

#include <atomic>
#include <cstdint>

namespace zelvo::web_server {

// Admitted streaming connections whose handler has not ended; the updater skips its check while
// this is above zero.
extern std::atomic<std::uint16_t> active_connections;

}  // namespace zelvo::web_server
