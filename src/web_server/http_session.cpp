#include "web_server/http_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "app/logging.hpp"
#include "web_server/active_connections.hpp"
#include "web_server/cors.hpp"
#include "web_server/handle_rejection.hpp"
#include "web_server/routes.hpp"
#include "web_server/stream_audio.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

struct HttpSession {
    explicit HttpSession(net::ip::tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool idle = true;  // waiting for the next request
};

ServerState::ServerState(const net::any_io_executor& executor)
    : session_ended(executor, net::steady_timer::time_point::max()) {}

void ServerState::begin_drain() {
    stopping = true;
    for (auto* session : sessions)
        if (session->idle) session->stream.socket().cancel();
}

namespace {

// Keeps a session on the server's list while it runs.
class Registration {
public:
    Registration(ServerState& server, HttpSession& session) : server_(server), session_(session) {
        server_.sessions.insert(&session_);
    }
    ~Registration() { release(); }
    void release() {
        if (server_.sessions.erase(&session_)) server_.session_ended.cancel();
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
};

Answer answer(const Request& request, std::string_view app_version) {
    const auto cors = judge_cors(request);
    if (const auto* preflight = std::get_if<CorsPreflight>(&cors)) return {preflight->answer, false, std::nullopt};
    if (const auto* refused = std::get_if<CorsRefusal>(&cors)) return {handle_rejection(*refused), false, std::nullopt};
    auto allow_origin = std::get<CorsPass>(cors).allow_origin;

    auto outcome = route(request, app_version);
    if (auto* refused = std::get_if<Refusal>(&outcome)) return {handle_rejection(*refused), false, std::nullopt};
    if (std::holds_alternative<AdmittedUpgrade>(outcome)) return {{}, true, std::move(allow_origin)};
    auto& response = std::get<Response>(outcome);
    if (allow_origin) response.set(http::field::access_control_allow_origin, *allow_origin);
    return {std::move(response), false, std::nullopt};
}

// Counts the admitted connection, answers 101 and starts its streaming task. An upgrade that
// fails after being counted is taken off the count again, or the updater would wait forever.
net::awaitable<void> upgrade(ServerState& server, HttpSession& session, Registration& registration,
                             const Request& request, std::optional<std::string> allow_origin) {
    active_connections.fetch_add(1);
    ZLOG_INFO(web_server, "A new WebSocket connection is established (Nbr of active connections: {})",
              active_connections.load());

    WebSocket socket(std::move(session.stream));
    socket.set_option(websocket::stream_base::decorator([origin = std::move(allow_origin)](websocket::response_type& r) {
        r.erase(http::field::server);
        if (origin) r.set(http::field::access_control_allow_origin, *origin);
    }));
    const auto [ec] = co_await socket.async_accept(request, net::as_tuple(net::use_awaitable));
    registration.release();  // the exchange is over; streaming connections are not drained
    if (ec) {
        active_connections.fetch_sub(1);
        ZLOG_INFO(web_server, "WebSocket connection is closed (Nbr of active connections: {})",
                  active_connections.load());
        co_return;
    }
    const auto executor = socket.get_executor();
    net::co_spawn(executor, stream_audio(std::move(socket), server.capture), net::detached);
}

}  // namespace

net::awaitable<void> serve_http(std::shared_ptr<ServerState> server, net::ip::tcp::socket socket) {
    if (server->stopping) co_return;  // accepted just before the stop
    HttpSession session(std::move(socket));
    Registration registration(*server, session);
    beast::flat_buffer buffer;
    for (;;) {
        session.idle = true;
        http::request_parser<http::string_body> parser;
        const auto [read_error, read] =
            co_await http::async_read(session.stream, buffer, parser, net::as_tuple(net::use_awaitable));
        session.idle = false;
        if (read_error) co_return;  // the client went away, sent nonsense, or the server drains

        const auto request = parser.release();
        auto [response, is_upgrade, allow_origin] = answer(request, server->app_version);
        if (is_upgrade) {
            co_await upgrade(*server, session, registration, request, std::move(allow_origin));
            co_return;
        }

        response.version(request.version());
        response.keep_alive(request.keep_alive());
        beast::error_code write_error;
        if (request.method() == http::verb::head) {
            http::response_serializer<http::string_body> serializer(response);
            std::tie(write_error, std::ignore) = co_await http::async_write_header(
                session.stream, serializer, net::as_tuple(net::use_awaitable));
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
