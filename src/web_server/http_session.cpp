#include "web_server/http_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "web_server/check_host.hpp"
#include "web_server/cors.hpp"
#include "web_server/development_origin.hpp"
#include "web_server/handle_rejection.hpp"
#include "web_server/routes.hpp"
#include "web_server/stream_audio.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

ServerState::ServerState(const net::any_io_executor& executor, std::string_view version, ServerOptions server_options)
    : app_version(version), options(std::move(server_options)), session_ended(executor) {}

void ServerState::begin_drain() {
    stopping = true;
    for (auto* session : sessions)
        if (session->idle) session->lowest->socket().cancel();
}

void ServerState::close_sessions() {
    for (auto* session : sessions) session->lowest->close();
}

namespace {

// Keeps a session on the server's list while it runs.
class Registration {
public:
    Registration(ServerState& server, HttpSession& session) : server_(server), session_(session) {}
    ~Registration() { release(); }
    void release() {
        if (server_.sessions.erase(&session_)) server_.session_ended.notify();
    }

private:
    ServerState& server_;
    HttpSession& session_;
};

// The answer to a request the routes did not take as an upgrade.
struct Answer {
    Response response;
    bool upgrade = false;
    std::optional<std::string> allow_origin;
    bool refusal = false;       // the connection closes after it
    bool applications = false;  // the list is still to be asked for
};

Answer refused(const Refusal& refusal) { return {handle_rejection(refusal), false, std::nullopt, true}; }

// Any page can send requests from the development origin; its refusals are budgeted like the others.
thread_local log::LineBudget development_lines("Development origin refused");

// `development`: the verdict on the development origin, when the request comes from it.
Answer answer(const Request& request, ServerState& server, const std::optional<Result<>>& development) {
    if (auto foreign = check_host(request, server.port)) return refused(*foreign);
    if (development && !*development) {
        ZLOG_LIMITED(development_lines, web_server, spdlog::level::warn, "Development origin refused: {}: {}",
                     DEVELOPMENT_ORIGIN, development->error().message());
        return refused(CorsRefusal::origin_not_allowed);  // as for any origin not allowed
    }
    const auto cors = judge_cors(request);
    if (const auto* preflight = std::get_if<CorsPreflight>(&cors)) return {preflight->answer, false, std::nullopt};
    if (const auto* refusal = std::get_if<CorsRefusal>(&cors)) return refused(*refusal);
    auto allow_origin = std::get<CorsPass>(cors).allow_origin;

    const RouteContext context{server.app_version, server.options.limits.max_streams,
                               server.options.active_connections.load(), server.options.applications.available()};
    auto outcome = route(request, context);
    if (const auto* refusal = std::get_if<Refusal>(&outcome)) return refused(*refusal);
    if (std::holds_alternative<AdmittedUpgrade>(outcome)) return {{}, true, std::move(allow_origin)};
    if (std::holds_alternative<ApplicationsRequest>(outcome)) return {{}, false, std::move(allow_origin), false, true};
    auto& response = std::get<Response>(outcome);
    if (allow_origin) response.set(http::field::access_control_allow_origin, *allow_origin);
    return {std::move(response), false, std::nullopt};
}

// Counts the admitted connection, answers 101 and starts its streaming task. An upgrade that
// fails after being counted is taken off the count again, or the updater would wait forever.
// Bytes read past the request belong to the WebSocket (a first frame sent along with it).
net::awaitable<void> upgrade(ServerState& server, HttpSession& session, Registration& registration,
                             beast::flat_buffer& early_bytes, const Request& request,
                             std::optional<std::string> allow_origin) {
    auto& active_connections = server.options.active_connections;
    active_connections.fetch_add(1);
    ZLOG_INFO(web_server, "A new WebSocket connection is established (Nbr of active connections: {})",
              active_connections.load());

    const auto& limits = server.options.limits;
    session.stream.expires_never();  // the WebSocket layer keeps its own time
    WebSocket socket(std::move(session.stream), std::move(early_bytes));
    session.lowest = &beast::get_lowest_layer(socket);
    socket.set_option(
        websocket::stream_base::decorator([origin = std::move(allow_origin)](websocket::response_type& r) {
            r.erase(http::field::server);
            if (origin) r.set(http::field::access_control_allow_origin, *origin);
        }));
    // The 101 and a closing handshake are bounded; an open connection has no idle limit.
    socket.set_option(websocket::stream_base::timeout{limits.write_timeout, websocket::stream_base::none(), false});
    socket.read_message_max(WEBSOCKET_MESSAGE_MAX);
    socket.auto_fragment(false);  // one frame per packet: no tail frame held back by Nagle's algorithm
    const auto [ec] = co_await socket.async_accept(request, net::as_tuple(net::use_awaitable));
    registration.release();  // the exchange is over; streaming connections are not drained
    if (ec) {
        active_connections.fetch_sub(1);
        ZLOG_INFO(web_server, "WebSocket connection is closed (Nbr of active connections: {})",
                  active_connections.load());
        co_return;
    }
    const auto executor = socket.get_executor();
    net::co_spawn(executor,
                  stream_audio(std::move(socket), server.options.capture, server.options.applications.capture,
                               limits.write_timeout, active_connections),
                  net::detached);
}

// The programs with sound open, as JSON; a failure to ask the sound system answers 500 with its reason
// in the log only.
net::awaitable<Response> list_applications(ServerState& server) {
    ZLOG_INFO(web_server, "GET /applications");
    // The lookup may outlive this coroutine (past the deadline): it writes into what it shares.
    // Named, not a temporary in the co_await expression: g++ 12 would destroy it twice.
    auto found = std::make_shared<std::vector<audio_capture::Application>>();
    PeerCheckWorker::Lookup lookup = [found, list = server.options.applications.list]() -> Result<> {
        auto applications = list();
        if (!applications) return std::unexpected(applications.error());
        *found = std::move(*applications);
        return {};
    };
    const auto listed = co_await server.peer_checks.run(std::move(lookup), APPLICATION_LIST_DEADLINE);
    if (!listed) {
        ZLOG_ERROR(web_server, "Failed to list applications: {}", listed.error().report());
        Response failed(http::status::internal_server_error, 11);
        failed.body() = "Failed to list applications";
        failed.prepare_payload();
        co_return failed;
    }
    boost::json::array entries;
    for (const auto& application : *found)
        entries.push_back(
            boost::json::object{{"id", application.id}, {"name", application.name}, {"playing", application.playing}});
    Response answer(http::status::ok, 11);
    answer.set(http::field::content_type, "application/json");
    answer.set(http::field::cache_control, "no-store");
    answer.body() = boost::json::serialize(boost::json::object{{"applications", std::move(entries)}});
    answer.prepare_payload();
    co_return answer;
}

}  // namespace

net::awaitable<void> serve_http(std::shared_ptr<ServerState> server, std::unique_ptr<HttpSession> owned) {
    auto& session = *owned;
    Registration registration(*server, session);
    if (server->stopping) co_return;  // accepted just before the stop
    const auto& limits = server->options.limits;
    beast::flat_buffer buffer;
    for (;;) {
        session.idle = true;
        http::request_parser<http::string_body> parser;
        // No route takes a body: one would only cost memory, so it ends the connection unread.
        parser.body_limit(0);
        // The whole request within the time, counted from the connection or the previous answer;
        // an idle kept-alive connection ends with it.
        session.stream.expires_after(limits.request_timeout);
        const auto [read_error, read] =
            co_await http::async_read(session.stream, buffer, parser, net::as_tuple(net::use_awaitable));
        session.idle = false;
        if (read_error) co_return;  // the client went away, sent nonsense, was too slow, or the server drains

        const auto request = parser.release();
        std::optional<Result<>> development;
        if (const auto origin = request.find(http::field::origin);
            origin != request.end() && origin->value() == DEVELOPMENT_ORIGIN)
            development = co_await server->peer_checks.run(
                [check = server->options.check_listener] { return check_development_origin(check); });
        auto [response, is_upgrade, allow_origin, is_refusal, is_list] = answer(request, *server, development);
        if (is_list) {
            response = co_await list_applications(*server);
            if (allow_origin) response.set(http::field::access_control_allow_origin, *allow_origin);
        }
        if (is_upgrade) {
            co_await upgrade(*server, session, registration, buffer, request, std::move(allow_origin));
            co_return;
        }

        response.version(request.version());
        // A refused client gets nothing more from this connection: it cannot hold it open.
        response.keep_alive(request.keep_alive() && !is_refusal);
        session.stream.expires_after(limits.write_timeout);
        beast::error_code write_error;
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> serializer(response);
            std::tie(write_error, std::ignore) =
                co_await http::async_write_header(session.stream, serializer, net::as_tuple(net::use_awaitable));
        } else {
            std::tie(write_error, std::ignore) =
                co_await http::async_write(session.stream, response, net::as_tuple(net::use_awaitable));
        }
        if (write_error || !response.keep_alive() || server->stopping) {
            beast::error_code ignored;
            session.stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace zelvo::web_server
