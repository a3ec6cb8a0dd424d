#include "support/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <fmt/format.h>

#include "base/constants.hpp"
#include "base/logging.hpp"
#include "platform/peer_user.hpp"
#include "web_server/web_server.hpp"

namespace zelvo::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

std::string closed_line(int count) {
    return fmt::format("WebSocket connection is closed (Nbr of active connections: {})", count);
}
std::string established_line(int count) {
    return fmt::format("A new WebSocket connection is established (Nbr of active connections: {})", count);
}

Service::Service(web_server::ServiceLimits limits, const char* address, const char* ipv6_twin)
    : finished_future_(finished_.get_future()) {
    LogCapture::instance();  // its sink is installed before the service's thread logs

    std::promise<std::uint16_t> listening;
    auto port = listening.get_future();
    web_server::ServerOptions options{
        .endpoint = {net::ip::make_address(address), 0},
        .capture =
            [this](std::uint64_t rate, audio_capture::PacketSender& packets) {
                audio_capture::CaptureRoutine routine;
                {
                    std::lock_guard lock(capture_mutex_);
                    routine = capture_;
                }
                return routine ? routine(rate, packets) : Result<>{};
            },
        .active_connections = active_connections_,
        .on_listening = [&listening](const net::ip::tcp::endpoint& e) { listening.set_value(e.port()); },
        .limits = limits,
        .check_peer =
            [this](const net::ip::tcp::endpoint& local, const net::ip::tcp::endpoint& peer) {
                web_server::PeerCheck check;
                {
                    std::lock_guard lock(capture_mutex_);
                    check = peer_check_;
                }
                if (check) return check(local, peer);
                return trust_every_peer ? Result<>{} : platform::check_peer_user(local, peer);
            },
        .check_listener = [this](const net::ip::tcp::endpoint& listener) -> Result<bool> {
            web_server::ListenerCheck check;
            {
                std::lock_guard lock(capture_mutex_);
                check = listener_check_;
            }
            return check ? check(listener) : Result<bool>(true);
        },
    };
    options.applications = {[this]() -> Result<std::vector<audio_capture::Application>> {
                                audio_capture::ApplicationAccess::List list;
                                {
                                    std::lock_guard lock(capture_mutex_);
                                    list = applications_.list;
                                }
                                return list ? list() : std::vector<audio_capture::Application>{};
                            },
                            [this](std::string_view id) -> Result<audio_capture::CaptureRoutine> {
                                audio_capture::ApplicationAccess::CaptureFor capture;
                                {
                                    std::lock_guard lock(capture_mutex_);
                                    capture = applications_.capture;
                                }
                                return capture ? capture(id) : fail("no application has this id");
                            }};
    if (ipv6_twin) options.ipv6_twin = net::ip::make_address_v6(ipv6_twin);
    net::co_spawn(io_, web_server::run_web_server(stop_, stop_.subscribe(), APP_VERSION, std::move(options)),
                  [this](std::exception_ptr) { finished_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
    if (port.wait_for(10s) == std::future_status::ready) port_ = port.get();
    start_log_ = LogCapture::instance().take();  // the tests look at what follows "listening on"
}

Service::~Service() {
    stop_.send();
    // Gives the coroutine time to end by itself; io_.stop() then makes run() return even if work
    // is left in the queue, so that join() does not wait for it.
    finished_future_.wait_for(10s);
    io_.stop();
    thread_.join();
}

void Service::set_peer_check(web_server::PeerCheck check) {
    std::lock_guard lock(capture_mutex_);
    peer_check_ = std::move(check);
}

void Service::set_listener_check(web_server::ListenerCheck check) {
    std::lock_guard lock(capture_mutex_);
    listener_check_ = std::move(check);
}

void Service::set_capture(audio_capture::CaptureRoutine routine) {
    std::lock_guard lock(capture_mutex_);
    capture_ = std::move(routine);
}

void Service::set_applications(audio_capture::ApplicationAccess access) {
    std::lock_guard lock(capture_mutex_);
    applications_ = std::move(access);
}

bool Service::stop(std::chrono::milliseconds timeout) {
    stop_.send();
    return finished_future_.wait_for(timeout) == std::future_status::ready;
}

std::string upgrade_request(std::uint16_t port) {
    return fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: "
        "http://localhost:3010\r\n\r\n",
        port);
}

Response http_exchange(std::uint16_t port, const std::string& request) {
    net::io_context io;
    net::ip::tcp::socket socket(io);
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
    net::write(socket, net::buffer(request));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A reply to HEAD may carry a Content-Length but has no body, so the parser must not wait for
    // one.
    if (request.starts_with("HEAD ")) parser.skip(true);
    http::read(socket, buffer, parser);
    return parser.release();
}

std::unique_ptr<WsClient> connect_ws(net::io_context& io, std::uint16_t port, const std::string& origin) {
    auto ws = std::make_unique<WsClient>(io);
    ws->next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port});
    // Set before the handshake, since it edits the upgrade request that handshake() sends.
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    ws->handshake(fmt::format("127.0.0.1:{}", port), "/");
    return ws;
}

}  // namespace zelvo::testing
