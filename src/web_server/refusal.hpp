#pragma once

// Why a request was not answered normally; handle_rejection turns each into a reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvo::web_server {

// No route matched the path.
struct NotFound {};

// The cross-origin layer's refusals, tested in this order for a preflight.
enum class CorsRefusal { origin_not_allowed, method_not_allowed, header_not_allowed };

// Origin admission refused the upgrade.
struct Forbidden {};

// A handshake check of the stream route failed; `reason` is its short diagnostic form.
struct HandshakeRefusal {
    std::string_view reason;  // a built-in text
};

// The request names a host other than this service (a page reached through DNS rebinding).
struct ForeignHost {
    std::optional<std::string> host;  // as the client sent it; nothing when it sent none
};

// The streaming connections are at their limit.
struct TooManyStreams {
    std::uint16_t limit;
};

using Refusal = std::variant<NotFound, CorsRefusal, Forbidden, HandshakeRefusal, ForeignHost, TooManyStreams>;

// The short diagnostic form shown in the refusal's log line.
std::string describe(const Refusal& refusal);

}  // namespace zelvo::web_server
