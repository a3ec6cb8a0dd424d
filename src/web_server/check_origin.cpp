#include "web_server/check_origin.hpp"

#include "app/constants.hpp"
#include "app/log_text.hpp"
#include "app/logging.hpp"

namespace zelvo::web_server {

std::expected<void, Forbidden> check_origin(std::optional<std::string_view> origin) {
    if (!origin) {
        ZLOG_ERROR(web_server, "WebSocket connection rejected due to missing Origin header");
        return std::unexpected(Forbidden{});
    }
    if (origin->starts_with(LOOPBACK_ORIGIN_PREFIX) || origin->ends_with(ORIGIN_DOMAIN_SUFFIX)) {
        ZLOG_INFO(web_server, "WebSocket connection established from allowed origin: {}", log_text(*origin));
        return {};
    }
    ZLOG_ERROR(web_server, "WebSocket connection rejected from disallowed origin: {}", log_text(*origin));
    return std::unexpected(Forbidden{});
}

}  // namespace zelvo::web_server
