#include "web_server/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>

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

Result<> open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool ipv6_only = false) {
    if (const auto ec = platform::open_listener(acceptor, endpoint, ipv6_only))
        return fail(fmt::format("error creating server listener: {}", ec.message()));
    return {};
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
    const auto endpoint = options.endpoint;
    auto server = std::make_shared<ServerState>(executor, app_version, std::move(options));

    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    if (auto opened = open_acceptor(*acceptor, endpoint); !opened) {
        // Not a log line: the program runs on without the service.
        std::fputs(fmt::format("error binding to {}: {}\n", to_text(endpoint), opened.error().report()).c_str(),
                   stderr);
        co_return;
    }
    const auto local = acceptor->local_endpoint();
    server->port = local.port();
    std::shared_ptr<tcp::acceptor> twin;
    if (const auto& address = server->options.ipv6_twin) {
        const tcp::endpoint twin_endpoint(*address, local.port());
        twin = std::make_shared<tcp::acceptor>(executor);
        if (auto opened = open_acceptor(*twin, twin_endpoint, true); !opened) {
            // A system without IPv6 loopback, most likely; the service goes on without it.
            ZLOG_WARN(web_server, "WebSocket server listening on {} alone: cannot listen on {}: {}", to_text(local),
                      to_text(twin_endpoint), opened.error().message());
            twin.reset();
        }
    }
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
