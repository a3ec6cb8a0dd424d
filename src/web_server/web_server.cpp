#include "web_server/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <expected>
#include <optional>

#include "base/logging.hpp"
#include "web_server/http_session.hpp"
#include "web_server/listen_socket.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

std::string to_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Another socket holds the address: the system's "in use", or on Windows "denied" beside another
// program's exclusive listener on the wildcard address.
bool is_taken(const boost::system::error_code& ec) {
    return ec == net::error::address_in_use || ec == net::error::access_denied;
}

// The service's listeners: the endpoint's, and its IPv6 twin where the system has IPv6 loopback.
struct Listeners {
    std::shared_ptr<tcp::acceptor> main, twin;
};

struct BindFailure {
    tcp::endpoint endpoint;
    Error error;
    bool taken;  // worth another try
};

std::expected<Listeners, BindFailure> open_listeners(const net::any_io_executor& executor,
                                                     const ServerOptions& options) {
    const auto failure = [](const tcp::endpoint& endpoint, boost::system::error_code ec) {
        return std::unexpected(BindFailure{
            endpoint, Error(fmt::format("error creating server listener: {}", ec.message())), is_taken(ec)});
    };
    Listeners listeners{.main = std::make_shared<tcp::acceptor>(executor), .twin = nullptr};
    if (const auto ec = platform::open_listener(*listeners.main, options.endpoint))
        return failure(options.endpoint, ec);
    const auto local = listeners.main->local_endpoint();
    if (!options.ipv6_twin) return listeners;
    const tcp::endpoint twin_endpoint(*options.ipv6_twin, local.port());
    listeners.twin = std::make_shared<tcp::acceptor>(executor);
    if (const auto ec = platform::open_listener(*listeners.twin, twin_endpoint, true)) {
        // Whoever holds the twin would take the pages that try it first: serve on neither.
        if (is_taken(ec)) return failure(twin_endpoint, ec);
        // A system without IPv6 loopback, most likely; the service goes on without it.
        ZLOG_WARN(web_server,
                  "WebSocket server listening on {} alone: cannot listen on {}: error creating server listener: {}",
                  to_text(local), to_text(twin_endpoint), ec.message());
        listeners.twin.reset();
    }
    return listeners;
}

// Both addresses bound, waiting while another program holds either (another account's program, or
// on Windows the last run's connections lingering after a restart); nothing when the stop comes
// first or an address cannot be bound at all.
net::awaitable<std::optional<Listeners>> bind_when_free(const ServerOptions& options, StopReceiver& stop_rx) {
    const auto executor = co_await net::this_coro::executor;
    bool waiting = false;
    for (;;) {
        auto listeners = open_listeners(executor, options);
        if (listeners) co_return std::optional<Listeners>(std::move(*listeners));
        const BindFailure failure = std::move(listeners.error());
        if (!waiting) {
            // Not a log line: it says what any program that cannot bind says.
            std::fputs(
                fmt::format("error binding to {}: {}\n", to_text(failure.endpoint), failure.error.report()).c_str(),
                stderr);
            if (failure.taken)
                ZLOG_WARN(web_server, "WebSocket server waiting for {}: {}", to_text(failure.endpoint),
                          failure.error.message());
            waiting = true;
        }
        if (!failure.taken) co_return std::nullopt;
        if (co_await stopped_within(stop_rx, options.limits.bind_retry_interval)) co_return std::nullopt;
    }
}

// Another user's processes can connect at will, so their refusals are written at most a few times a second.
thread_local log::LineBudget foreign_peer_lines("Peer forbidden");

// Only processes of this program's user are served. The check comes before anything is read or
// counted, so another user's connections never hold a session, a deadline or memory. The lookup runs
// off this thread, so a slow one holds only its own connection.
net::awaitable<bool> is_same_user(ServerState& server, const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto local = socket.local_endpoint(ec);
    tcp::endpoint peer;
    if (!ec) peer = socket.remote_endpoint(ec);
    // A peer that has gone already has no socket to judge. (No co_await inside a ?: : g++ 12 frees
    // its temporaries too early.)
    Result<> checked = fail(fmt::format("the peer's address is unknown: {}", ec.message()));
    if (!ec)
        checked = co_await server.peer_checks.run(
            [check = server.options.check_peer, local, peer] { return check(local, peer); });
    if (checked) co_return true;
    ZLOG_LIMITED(foreign_peer_lines, web_server, spdlog::level::warn, "Peer forbidden: {}", checked.error().message());
    co_return false;
}

// Each session costs a descriptor; beyond the limit idle connections would lock pages out.
bool has_room(ServerState& server) {
    const auto limit = server.options.limits.max_http_sessions;
    if (server.sessions.size() < limit) {
        server.refusing = false;
        return true;
    }
    if (!server.refusing)
        ZLOG_WARN(web_server, "Too many connections: {} HTTP sessions are open, new connections are closed", limit);
    server.refusing = true;  // the refusals of one burst are logged once
    return false;
}

// A connection from the owner lookup to its session, or closed unread.
net::awaitable<void> admit(std::shared_ptr<ServerState> server, tcp::socket socket) {
    const bool same_user = co_await is_same_user(*server, socket);
    --server->pending_checks;
    if (!same_user || server->stopping || !has_room(*server)) co_return;  // the socket closes as it goes
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // audio and answers go out at once
    auto session = std::make_unique<HttpSession>(std::move(socket));
    server->sessions.insert(session.get());  // counted at once, before its task starts
    co_await serve_http(server, std::move(session));
}

net::awaitable<void> accept_connections(std::shared_ptr<ServerState> server, std::shared_ptr<tcp::acceptor> acceptor) {
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer pause(executor);
    while (!server->stopping) {
        auto [ec, socket] = co_await platform::accept_connection(*acceptor);
        if (server->stopping) co_return;
        if (ec) {
            // Out of descriptors and the like: an error ends only that connection; try again soon.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        // Lookups are quick; many at once are a flood, whose connections wait for nothing.
        if (server->pending_checks >= MAX_PENDING_PEER_CHECKS) {
            ZLOG_LIMITED(foreign_peer_lines, web_server, spdlog::level::warn,
                         "Peer forbidden: {} connections wait for their owner lookup", MAX_PENDING_PEER_CHECKS);
            continue;
        }
        ++server->pending_checks;
        net::co_spawn(executor, admit(server, std::move(socket)), net::detached);
    }
}

}  // namespace

net::awaitable<void> run_web_server([[maybe_unused]] StopSender stop, StopReceiver stop_rx,
                                    std::string_view app_version, ServerOptions options) {
    const auto executor = co_await net::this_coro::executor;
    auto server = std::make_shared<ServerState>(executor, app_version, std::move(options));

    const auto listeners = co_await bind_when_free(server->options, stop_rx);
    if (!listeners) co_return;
    const auto acceptor = listeners->main, twin = listeners->twin;
    const auto local = acceptor->local_endpoint();
    server->port = local.port();
    ZLOG_INFO(web_server, "WebSocket server listening on: {}", to_text(local));
    if (twin) ZLOG_INFO(web_server, "WebSocket server listening on: {}", to_text(twin->local_endpoint()));
    if (server->options.on_listening) server->options.on_listening(local);

    net::co_spawn(executor, accept_connections(server, acceptor), net::detached);
    if (twin) net::co_spawn(executor, accept_connections(server, twin), net::detached);
    co_await stop_rx.wait();

    // No new connection; the exchanges under way get the drain's time, then are closed, so a
    // client that stops reading cannot hold the stop.
    boost::system::error_code ignored;
    acceptor->close(ignored);
    if (twin) twin->close(ignored);
    server->begin_drain();
    net::steady_timer drain_limit(executor, server->options.limits.drain_timeout);
    drain_limit.async_wait([server](boost::system::error_code ec) {
        if (!ec) server->close_sessions();
    });
    while (!server->drained()) co_await server->session_ended.wait();
    drain_limit.cancel();

    ZLOG_INFO(web_server, "WebSocket server stopped");
}

}  // namespace zelvo::web_server
