#include "web_server/handle_rejection.hpp"

#include "app/logging.hpp"

namespace zelvo::web_server {

namespace http = boost::beast::http;

namespace {

http::response<http::string_body> reply(http::status status, std::string body) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

}  // namespace

http::response<http::string_body> handle_rejection(const Refusal& refusal) {
    if (std::holds_alternative<NotFound>(refusal)) {
        ZLOG_WARN(web_server, "404 Not found");
        return reply(http::status::not_found, "404 Not Found");
    }
    if (std::holds_alternative<CorsRefusal>(refusal)) {
        ZLOG_WARN(web_server, "CORS forbidden: {}", describe(refusal));
        return reply(http::status::forbidden, "403 Forbidden");
    }
    if (std::holds_alternative<ForeignHost>(refusal)) {
        ZLOG_WARN(web_server, "Host forbidden: {}", describe(refusal));
        return reply(http::status::forbidden, "403 Forbidden");
    }
    if (std::holds_alternative<ForeignPeer>(refusal)) {
        ZLOG_WARN(web_server, "Peer forbidden: {}", describe(refusal));
        return reply(http::status::forbidden, "403 Forbidden");
    }
    if (std::holds_alternative<TooManyStreams>(refusal)) {
        ZLOG_WARN(web_server, "Service unavailable: {}", describe(refusal));
        return reply(http::status::service_unavailable, "503 Service Unavailable");
    }
    ZLOG_ERROR(web_server, "Unhandled rejection: {}", describe(refusal));
    return reply(http::status::internal_server_error, "500 Internal Server Error");
}

}  // namespace zelvo::web_server
