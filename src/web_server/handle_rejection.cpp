/*
 * Maps each kind of refusal to a log line and a fixed plain-text reply. The detail from describe()
 * goes only to the log, so the client learns no more than the status. Each branch tests one
 * alternative of the variant, and what none of them claims falls through to the 500 at the end.
 */
#include "web_server/handle_rejection.hpp"

#include "base/logging.hpp"

namespace zelvo::web_server {

namespace http = boost::beast::http;

namespace {

// The version 11 is provisional: the session overwrites it with the request's own. prepare_payload
// derives Content-Length from the body, so it has to follow the body's assignment.
http::response<http::string_body> reply(http::status status, std::string body) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Any client can cause refusals at will; each kind has its own budget so one flood cannot hide
// another. A budget per thread: each service runs on a thread of its own.
thread_local log::LineBudget not_found_lines("404 Not found");
thread_local log::LineBudget cors_lines("CORS forbidden");
thread_local log::LineBudget host_lines("Host forbidden");
thread_local log::LineBudget unavailable_lines("Service unavailable");
thread_local log::LineBudget unhandled_lines("Unhandled rejection");

}  // namespace

http::response<http::string_body> handle_rejection(const Refusal& refusal) {
    if (std::holds_alternative<NotFound>(refusal)) {
        ZLOG_LIMITED(not_found_lines, web_server, spdlog::level::warn, "404 Not found");
        return reply(http::status::not_found, "404 Not Found");
    }
    if (std::holds_alternative<CorsRefusal>(refusal)) {
        ZLOG_LIMITED(cors_lines, web_server, spdlog::level::warn, "CORS forbidden: {}", describe(refusal));
        return reply(http::status::forbidden, "403 Forbidden");
    }
    // The client sees the same 403 as for a cross-origin refusal; only the log line tells the two
    // apart.
    if (std::holds_alternative<ForeignHost>(refusal)) {
        ZLOG_LIMITED(host_lines, web_server, spdlog::level::warn, "Host forbidden: {}", describe(refusal));
        return reply(http::status::forbidden, "403 Forbidden");
    }
    if (std::holds_alternative<TooManyStreams>(refusal)) {
        ZLOG_LIMITED(unavailable_lines, web_server, spdlog::level::warn, "Service unavailable: {}", describe(refusal));
        return reply(http::status::service_unavailable, "503 Service Unavailable");
    }
    // Forbidden and HandshakeRefusal end here, so a plain GET of "/" without upgrade headers is
    // answered 500. A new alternative in Refusal would also land here without a compile error.
    ZLOG_LIMITED(unhandled_lines, web_server, spdlog::level::err, "Unhandled rejection: {}", describe(refusal));
    return reply(http::status::internal_server_error, "500 Internal Server Error");
}

}  // namespace zelvo::web_server
