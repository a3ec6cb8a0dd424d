/*
 * Decides what becomes of one parsed request without doing any I/O. The path, cut at its query,
 * picks the route; each route either passes the request on or settles it with a ready response, a
 * refusal or an empty marker that leaves the work to the caller. The stream route comes last and
 * runs its tests in a fixed order, so a client learns only the first reason it was refused. Apart
 * from the log lines, the outcome rests on the request, the context and the origin check.
 */
#include "web_server/routes.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <optional>

#include "base/logging.hpp"
#include "web_server/check_origin.hpp"

namespace zelvo::web_server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The longest Sec-WebSocket-Key the WebSocket layer can answer (16 bytes in base64).
constexpr std::size_t MAX_WEBSOCKET_KEY_LENGTH = 24;

// Any page can send it without being admitted (a no-cors fetch, an image): a line of a budgeted kind.
thread_local log::LineBudget version_lines("GET /version");

// Without a '?' find gives npos and substr keeps the whole target; "/version?x=1" gives
// "/version". The result points into the request's own storage.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<RouteOutcome> version_route(const Request& request, const RouteContext& context) {
    const auto path = path_of(request.target());
    if (path != "/version" && path != "/version/") return std::nullopt;
    ZLOG_LIMITED(version_lines, web_server, spdlog::level::info, "GET /version");
    Response answer(http::status::ok, 11);
    answer.body() = std::string(context.app_version);
    // Sets Content-Length from the body, so it has to follow the assignment above.
    answer.prepare_payload();
    return answer;
}

// Connection is a comma-separated list whose tokens ignore case: "keep-alive, Upgrade" passes,
// while comparing the whole value would refuse it.
bool lists_upgrade_token(std::string_view connection) {
    for (auto token : http::token_list(connection))
        if (beast::iequals(token, "upgrade")) return true;
    return false;
}

// The RFC 6455 opening handshake checks, each ending the route at its first failure.
std::optional<HandshakeRefusal> check_handshake(const Request& request) {
    if (request.method() != http::verb::get) return HandshakeRefusal{"HTTP method not allowed"};
    // Beast writes the version as major * 10 + minor, so HTTP/1.0 is 10 and is refused here.
    if (request.version() < 11) return HandshakeRefusal{"HTTP version not supported"};

    const auto connection = request.find(http::field::connection);
    if (connection == request.end()) return HandshakeRefusal{"Missing request header \"connection\""};
    if (!lists_upgrade_token(connection->value())) return HandshakeRefusal{"Invalid request header \"connection\""};

    const auto upgrade = request.find(http::field::upgrade);
    if (upgrade == request.end()) return HandshakeRefusal{"Missing request header \"upgrade\""};
    if (!beast::iequals(upgrade->value(), "websocket")) return HandshakeRefusal{"Invalid request header \"upgrade\""};

    const auto version = request.find(http::field::sec_websocket_version);
    if (version == request.end()) return HandshakeRefusal{"Missing request header \"sec-websocket-version\""};
    if (version->value() != "13") return HandshakeRefusal{"Invalid request header \"sec-websocket-version\""};

    const auto key = request.find(http::field::sec_websocket_key);
    if (key == request.end()) return HandshakeRefusal{"Missing request header \"sec-websocket-key\""};
    // Only the length is tested, not the base64 form: 16 bytes encode to 24 characters, the
    // longest value let through.
    if (key->value().empty() || key->value().size() > MAX_WEBSOCKET_KEY_LENGTH)
        return HandshakeRefusal{"Invalid request header \"sec-websocket-key\""};
    return std::nullopt;
}

// What it reveals (the programs playing) is for admitted pages alone, like the sound itself.
std::optional<RouteOutcome> applications_route(const Request& request, const RouteContext& context) {
    const auto path = path_of(request.target());
    // When the platform cannot list programs, the path falls through to the stream route and ends
    // as NotFound.
    if (!context.applications || (path != "/applications" && path != "/applications/")) return std::nullopt;
    if (request.method() != http::verb::get && request.method() != http::verb::head)
        return Refusal{HandshakeRefusal{"HTTP method not allowed"}};
    // Stays empty when the header is missing, which keeps that case distinct from an empty Origin
    // value.
    std::optional<std::string_view> origin;
    if (const auto field = request.find(http::field::origin); field != request.end()) origin = field->value();
    if (!check_origin(origin)) return Refusal{Forbidden{}};
    return ApplicationsRequest{};
}

}  // namespace

RouteOutcome route(const Request& request, const RouteContext& context) {
    if (auto answer = version_route(request, context)) return std::move(*answer);
    if (auto answer = applications_route(request, context)) return std::move(*answer);

    if (path_of(request.target()) != "/") return Refusal{NotFound{}};
    if (auto refused = check_handshake(request)) return Refusal{std::move(*refused)};

    std::optional<std::string_view> origin;
    if (const auto field = request.find(http::field::origin); field != request.end()) origin = field->value();
    if (!check_origin(origin)) return Refusal{Forbidden{}};
    // Each stream holds a capture thread: a limit, so a flood of pages cannot exhaust the machine.
    if (context.open_streams >= context.max_streams) return Refusal{TooManyStreams{context.max_streams}};
    // Reached only while a slot is free: with max_streams 2, open_streams 1 passes and 2 is
    // refused. Nothing is counted here.
    log_admitted_origin(*origin);
    return AdmittedUpgrade{};
}

}  // namespace zelvo::web_server
