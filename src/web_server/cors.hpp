#pragma once

// The cross-origin layer in front of both routes: only the origins of ALLOWED_ORIGINS get through,
// preflights may ask for GET or OPTIONS and for no request header.

#include <optional>
#include <string>
#include <variant>

#include "web_server/http_types.hpp"
#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// The request goes on to the routes; an allowed origin is repeated in the route's answer.
struct CorsPass {
    std::optional<std::string> allow_origin;
};

// A passing preflight, answered by the layer itself.
struct CorsPreflight {
    Response answer;
};

using CorsDecision = std::variant<CorsPass, CorsPreflight, CorsRefusal>;

CorsDecision judge_cors(const Request& request);

}  // namespace zelvo::web_server
