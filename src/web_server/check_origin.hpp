#pragma once

// Origin admission, the last gate of the stream route.

#include <expected>
#include <optional>
#include <string_view>

#include "web_server/refusal.hpp"

namespace zelvo::web_server {

inline constexpr std::string_view LOOPBACK_ORIGIN_PREFIX = "http://localhost";
inline constexpr std::string_view ORIGIN_DOMAIN_SUFFIX = ".zelvo.app";

// Admits an origin that starts with LOOPBACK_ORIGIN_PREFIX or ends with ORIGIN_DOMAIN_SUFFIX
// (byte for byte); refuses a missing one. Logs a refusal (at most a few lines a second).
std::expected<void, Forbidden> check_origin(std::optional<std::string_view> origin);

// The admission's line, once the stream route has taken the upgrade (not for one refused later).
void log_admitted_origin(std::string_view origin);

}  // namespace zelvo::web_server
