/*
 * Tests the Origin of a stream upgrade against a loopback prefix and a domain suffix, and logs
 * each refusal. The two kinds of refusal draw on separate line budgets, so a flood of one does not
 * use up the other's lines.
 */
#include "web_server/check_origin.hpp"

#include "base/log_text.hpp"
#include "base/logging.hpp"

namespace zelvo::web_server {

namespace {

// A page on any site can send refused upgrades at will.
thread_local log::LineBudget missing_origin_lines("WebSocket connection rejected due to missing Origin header");
thread_local log::LineBudget disallowed_origin_lines("WebSocket connection rejected from disallowed origin");

}  // namespace

std::expected<void, Forbidden> check_origin(std::optional<std::string_view> origin) {
    if (!origin) {
        ZLOG_LIMITED(missing_origin_lines, web_server, spdlog::level::err,
                     "WebSocket connection rejected due to missing Origin header");
        return std::unexpected(Forbidden{});
    }
    // The suffix begins with a dot, so an https origin on a subdomain passes while one on the bare
    // domain does not.
    if (origin->starts_with(LOOPBACK_ORIGIN_PREFIX) || origin->ends_with(ORIGIN_DOMAIN_SUFFIX)) return {};
    ZLOG_LIMITED(disallowed_origin_lines, web_server, spdlog::level::err,
                 "WebSocket connection rejected from disallowed origin: {}", log_text(*origin));
    return std::unexpected(Forbidden{});
}

void log_admitted_origin(std::string_view origin) {
    ZLOG_INFO(web_server, "WebSocket connection established from allowed origin: {}", log_text(origin));
}

}  // namespace zelvo::web_server
