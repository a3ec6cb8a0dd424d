#pragma once

// The two routes: "/version" answers the version text; "/" takes an admitted WebSocket upgrade.

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "app/error.hpp"

#include "web_server/http_types.hpp"
#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// The stream route admitted the upgrade; the caller counts it and answers 101.
struct AdmittedUpgrade {};

using RouteOutcome = std::variant<Response, AdmittedUpgrade, Refusal>;

struct RouteContext {
    std::string_view app_version;
    std::uint16_t max_streams;   // admitted streams beyond this are refused
    std::uint16_t open_streams;  // admitted streams whose connection has not ended
    // Succeeds when the connection's peer runs as this program's user; both routes serve only those.
    std::function<Result<>()> check_peer;
};

// Tries the version route, then the stream route (the peer, the handshake checks, check_origin,
// then the streams' limit).
RouteOutcome route(const Request& request, const RouteContext& context);

}  // namespace zelvo::web_server
