/*
 * Sorts a request into pass, preflight answer or refusal by its Origin. Requests without one pass
 * untouched, OPTIONS requests with one are treated as preflights, and others need only a listed
 * origin.
 */
#include "web_server/cors.hpp"

#include <algorithm>

namespace zelvo::web_server {

namespace http = boost::beast::http;

namespace {

// Advertises the same methods that judge_cors accepts in a preflight; change both together.
constexpr std::string_view ALLOWED_METHODS = "GET, OPTIONS";

bool is_allowed_origin(std::string_view origin) {
    // Whole-string comparison: another port, another letter case or a trailing slash makes a
    // different origin.
    return std::ranges::find(ALLOWED_ORIGINS, origin) != ALLOWED_ORIGINS.end();
}

Response preflight_answer(std::string_view origin) {
    Response answer(http::status::ok, 11);
    answer.set(http::field::access_control_allow_origin, origin);
    answer.set(http::field::access_control_allow_methods, ALLOWED_METHODS);
    answer.prepare_payload();
    return answer;
}

}  // namespace

CorsDecision judge_cors(const Request& request) {
    const auto origin_field = request.find(http::field::origin);
    if (origin_field == request.end()) return CorsPass{};  // not a cross-origin request
    const std::string_view origin = origin_field->value();

    if (request.method() == http::verb::options) {
        if (!is_allowed_origin(origin)) return CorsRefusal::origin_not_allowed;
        const auto method = request.find(http::field::access_control_request_method);
        // An OPTIONS request that names no method is refused too; the comparison is
        // case-sensitive.
        if (method == request.end() || (method->value() != "GET" && method->value() != "OPTIONS"))
            return CorsRefusal::method_not_allowed;
        // The field's presence is enough to refuse, whatever it lists.
        if (request.find(http::field::access_control_request_headers) != request.end())
            return CorsRefusal::header_not_allowed;
        return CorsPreflight{preflight_answer(origin)};
    }

    if (!is_allowed_origin(origin)) return CorsRefusal::origin_not_allowed;
    // Copied into a string, because the view points into the request while the decision is a value
    // of its own.
    return CorsPass{std::string(origin)};
}

}  // namespace zelvo::web_server
