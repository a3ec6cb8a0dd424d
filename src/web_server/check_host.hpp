#pragma once

// The Host check in front of everything: a page that reached this service through a name of its
// own (DNS rebinding) must not read its answers.

#include <cstdint>
#include <optional>

#include "web_server/http_types.hpp"
#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// Passes a Host of 127.0.0.1 or localhost (any letter case), without a port or with `port`, the
// one the service listens on.
std::optional<ForeignHost> check_host(const Request& request, std::uint16_t port);

}  // namespace zelvo::web_server
