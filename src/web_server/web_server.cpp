#include "web_server/web_server.hpp"

#include "app/logging.hpp"

namespace zelvo::web_server {

namespace net = boost::asio;

net::awaitable<void> run_web_server(StopSender, StopReceiver stop_rx, std::string_view, net::ip::tcp::endpoint) {
    co_await stop_rx.wait();
    ZLOG_INFO(web_server, "WebSocket server stopped");
}

}  // namespace zelvo::web_server
