/*
 * Gives every refusal a short text for the log by visiting the variant with one overload per
 * alternative. An alternative without a matching overload fails to compile.
 */
#include "web_server/refusal.hpp"

#include <fmt/format.h>

#include "base/log_text.hpp"

namespace zelvo::web_server {

std::string describe(const Refusal& refusal) {
    struct Describe {
        std::string operator()(NotFound) const { return "not found"; }
        std::string operator()(CorsRefusal kind) const {
            switch (kind) {
            case CorsRefusal::origin_not_allowed: return "origin not allowed";
            case CorsRefusal::method_not_allowed: return "request-method not allowed";
            case CorsRefusal::header_not_allowed: return "header not allowed";
            }
            // Reached only by a value outside the enumerators; the switch has no default, so
            // compilers can warn about an unhandled new one.
            return "unknown";
        }
        std::string operator()(Forbidden) const { return "Forbidden"; }
        std::string operator()(const HandshakeRefusal& refusal) const { return std::string(refusal.reason); }
        std::string operator()(const ForeignHost& refusal) const {
            // The quotes make an empty Host, logged as "", distinct from a missing one.
            return refusal.host ? fmt::format("\"{}\"", log_text(*refusal.host)) : "no Host header";
        }
        std::string operator()(TooManyStreams refusal) const {
            // With a limit of 4 this reads "4 streaming connections are open already".
            return fmt::format("{} streaming connections are open already", refusal.limit);
        }
    };
    return std::visit(Describe{}, refusal);
}

}  // namespace zelvo::web_server
