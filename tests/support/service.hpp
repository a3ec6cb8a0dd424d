#pragma once

// Runs the local service in-process on a port of its own, with a scripted capture routine, and
// records what it logs (support/log_sink.hpp); plus small HTTP and WebSocket clients that speak to it over real sockets.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_capture/capture_thread.hpp"
#include "support/log_sink.hpp"
#include "wake/stop_channel.hpp"
#include "web_server/web_server.hpp"

namespace zelvo::testing {

constexpr const char* ALLOWED_ORIGIN = "http://localhost:3010";
constexpr const char* CONFIG = R"({"type":"loopback","sample_rate":48000})";
inline const std::string CONFIG_ERROR =
    "WebSocket connection error: Failed to read audio capture config from WebSocket";

std::string closed_line(int count);
std::string established_line(int count);

// The services' peer check lets every peer in while this is set: for a test whose client resets
// its connection on purpose, whose socket the check could no longer find.
inline std::atomic<bool> trust_every_peer = false;

class Service {
public:
    // Listens on `address` ("::" takes IPv4 clients too), on a port of its own, and on `ipv6_twin`
    // (IPv6 only, none when null) at the same port, as the program does on [::1].
    explicit Service(web_server::ServiceLimits limits = {}, const char* address = "127.0.0.1",
                     const char* ipv6_twin = nullptr);
    ~Service();

    std::uint16_t port() const { return port_; }
    // What the service logged up to "listening on", which the log capture no longer holds.
    const std::vector<Record>& start_log() const { return start_log_; }
    // Streaming connections the service has admitted and not yet ended.
    std::uint16_t active_connections() const { return active_connections_.load(); }
    // What the next connections' capture threads run.
    void set_capture(audio_capture::CaptureRoutine routine);
    // The programs the list route answers and what an "application" request runs (until set, the
    // list is empty and every id unknown).
    void set_applications(audio_capture::ApplicationAccess access);
    // What the next connections' owner lookups run instead of the platform's (on the lookup threads).
    void set_peer_check(web_server::PeerCheck check);
    // Who listens on the development origin's port from now on; until set, this user, as if the
    // test's own page server listened there.
    void set_listener_check(web_server::ListenerCheck check);
    // Sends the stop message; true once run_web_server has returned within the time.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    std::atomic<std::uint16_t> active_connections_ = 0;  // outlives the runtime
    boost::asio::io_context io_;
    StopSender stop_;
    std::mutex capture_mutex_;
    audio_capture::CaptureRoutine capture_;
    audio_capture::ApplicationAccess applications_;
    web_server::PeerCheck peer_check_;
    web_server::ListenerCheck listener_check_;
    std::promise<void> finished_;
    std::future<void> finished_future_;
    std::uint16_t port_ = 0;
    std::vector<Record> start_log_;
    std::thread thread_;
};

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// The bytes of a WebSocket upgrade from the development origin, to send as they stand.
std::string upgrade_request(std::uint16_t port);

// Sends `request` as it stands and reads one response.
Response http_exchange(std::uint16_t port, const std::string& request);

using WsClient = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// A WebSocket client after the opening handshake, with the given Origin (none when empty).
std::unique_ptr<WsClient> connect_ws(boost::asio::io_context& io, std::uint16_t port,
                                     const std::string& origin = ALLOWED_ORIGIN);

}  // namespace zelvo::testing
