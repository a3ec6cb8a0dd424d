#pragma once

// The two routes: "/version" answers the version text; "/" takes an admitted WebSocket upgrade.

#include <cstdint>
#include <string_view>
#include <variant>

#include "web_server/http_types.hpp"
#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// The stream route admitted the upgrade; the caller counts it and answers 101.
struct AdmittedUpgrade {};

// An admitted page asks for the list of programs; the caller asks the platform, off this thread.
struct ApplicationsRequest {};

using RouteOutcome = std::variant<Response, AdmittedUpgrade, ApplicationsRequest, Refusal>;

struct RouteContext {
    std::string_view app_version;
    std::uint16_t max_streams;   // admitted streams beyond this are refused
    std::uint16_t open_streams;  // admitted streams whose connection has not ended
    bool applications = false;   // the platform can list programs
};

// Tries the version route, the applications route ("/applications", GET, admitted like a stream),
// then the stream route (the handshake checks, check_origin, then the
// streams' limit). Only connections of this program's user reach it: the peer is checked at accept.
RouteOutcome route(const Request& request, const RouteContext& context);

}  // namespace zelvo::web_server
