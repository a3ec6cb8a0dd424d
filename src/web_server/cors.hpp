#pragma once

// The cross-origin layer in front of both routes: only the origins of ALLOWED_ORIGINS get through,
// preflights may ask for GET or OPTIONS and for no request header.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "web_server/http_types.hpp"
#include "web_server/refusal.hpp"

namespace zelvo::web_server {

// The pages that may talk to the service at all.
inline constexpr std::array<std::string_view, 5> ALLOWED_ORIGINS = {
    "http://localhost:3010",
    "https://app.zelvo.app",
    "https://studio.zelvo.app",
    "https://app.preprod.zelvo.app",
    "https://studio.preprod.zelvo.app",
};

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
