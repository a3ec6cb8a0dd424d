#pragma once

// The two routes: "/version" answers the version text; "/" takes an admitted WebSocket upgrade.

#include <string_view>
#include <variant>

#include "web_server/http_types.hpp"
#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// The stream route admitted the upgrade; the caller counts it and answers 101.
struct AdmittedUpgrade {};

using RouteOutcome = std::variant<Response, AdmittedUpgrade, Refusal>;

// Tries the version route, then the stream route (handshake checks, then check_origin).
RouteOutcome route(const Request& request, std::string_view app_version);

}  // namespace zelvo::web_server
