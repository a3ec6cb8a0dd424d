#include "web_server/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdio>

#include "app/logging.hpp"
#include "web_server/http_session.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

std::string to_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Result<> open_acceptor(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    // On Windows address reuse would let a second process bind the taken port; elsewhere it
    // only allows a quick restart over connections in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("error creating server listener: {}", ec.message()));
    return {};
}

net::awaitable<void> accept_connections(std::shared_ptr<ServerState> server, std::shared_ptr<tcp::acceptor> acceptor) {
    const auto executor = co_await net::this_coro::executor;
    net::steady_timer pause(executor);
    while (!server->stopping) {
        auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (server->stopping) co_return;
        if (ec) {
            // Out of descriptors and the like: an error ends only that connection; try again soon.
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        net::co_spawn(executor, serve_http(server, std::move(socket)), net::detached);
    }
}

}  // namespace

net::awaitable<void> run_web_server(StopSender stop, StopReceiver stop_rx, std::string_view app_version,
                                    ServerOptions options) {
    const auto executor = co_await net::this_coro::executor;
    auto server = std::make_shared<ServerState>(executor);
    server->app_version = app_version;
    server->capture = std::move(options.capture);

    auto acceptor = std::make_shared<tcp::acceptor>(executor);
    if (auto opened = open_acceptor(*acceptor, options.endpoint); !opened) {
        // Not a log line: the program runs on without the service.
        std::fputs(fmt::format("error binding to {}: {}\n", to_text(options.endpoint), opened.error().report()).c_str(),
                   stderr);
        co_return;
    }
    const auto local = acceptor->local_endpoint();
    ZLOG_INFO(web_server, "WebSocket server listening on: {}", to_text(local));
    if (options.on_listening) options.on_listening(local);

    net::co_spawn(executor, accept_connections(server, acceptor), net::detached);
    co_await stop_rx.wait();

    boost::system::error_code ignored;
    acceptor->close(ignored);
    server->begin_drain();
    while (!server->drained()) co_await server->session_ended.async_wait(net::as_tuple(net::use_awaitable));

    ZLOG_INFO(web_server, "WebSocket server stopped");
    (void)stop;  // held until here, so the channel stays open while the service runs
}

}  // namespace zelvo::web_server
