#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "audio_capture/application.hpp"
#include "audio_capture/capture_thread.hpp"
#include "base/error.hpp"
#include "wake/stop_channel.hpp"
#include "web_server/development_origin.hpp"

namespace zelvo::web_server {

using namespace std::chrono_literals;

// Where the program's service listens.
inline constexpr std::string_view LISTEN_ADDRESS = "127.0.0.1";
inline constexpr std::uint16_t LISTEN_PORT = 8505;
// Also held on IPv6 loopback, where a page that names localhost may connect first: no other account
// can stand in for the service there.
inline constexpr std::string_view LISTEN_ADDRESS_V6 = "::1";

// Built-in limits: what one client may hold or cost.
inline constexpr auto HTTP_REQUEST_TIMEOUT = 10s;  // a request after the connection or the previous answer
inline constexpr auto WRITE_TIMEOUT = 10s;         // one answer or audio packet to a client that does not read
inline constexpr auto DRAIN_TIMEOUT = 2s;          // how long a stop lets HTTP exchanges finish
// While another program (another account's, or this program's own past connections on Windows)
// holds an address, binding both is tried again this often.
inline constexpr auto BIND_RETRY_INTERVAL = 5s;
inline constexpr std::size_t MAX_HTTP_SESSIONS = 64;
// Connections whose owner is being looked up: a flood of foreign ones waits behind quick lookups,
// and each holds a descriptor.
inline constexpr std::size_t MAX_PENDING_PEER_CHECKS = 512;
inline constexpr std::uint16_t MAX_STREAMS = 16;
inline constexpr std::size_t WEBSOCKET_MESSAGE_MAX = 4096;  // bytes of one client message

// What one client may hold or cost; tests shorten the times.
struct ServiceLimits {
    std::chrono::milliseconds request_timeout{HTTP_REQUEST_TIMEOUT};  // from the connection or the previous answer
    std::chrono::milliseconds write_timeout{WRITE_TIMEOUT};           // an answer, the 101 or an audio packet
    std::chrono::milliseconds drain_timeout{DRAIN_TIMEOUT};           // then a stop closes what is left
    std::chrono::milliseconds bind_retry_interval{BIND_RETRY_INTERVAL};
    std::size_t max_http_sessions = MAX_HTTP_SESSIONS;  // connections not yet upgraded
    std::uint16_t max_streams = MAX_STREAMS;
};

// Succeeds when the process at `peer` (connected to the service at `local`) runs as this user.
using PeerCheck =
    std::function<Result<>(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer)>;

struct ServerOptions {
    boost::asio::ip::tcp::endpoint endpoint;  // 127.0.0.1:8505 in the program, port 0 in tests
    audio_capture::CaptureRoutine capture;    // what each streaming connection's capture thread runs
    // Admitted streaming connections whose handler has not ended (the updater skips its check while
    // any is open); it outlives the runtime the service runs on.
    std::atomic<std::uint16_t>& active_connections;
    std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;  // told the bound address
    ServiceLimits limits = {};
    PeerCheck check_peer;  // the platform's peer-user check in the program; made for each accepted connection
    // Who listens on the development origin's port (the platform's check_listener_user in the
    // program); asked for each request from that origin, which is refused unless this user's.
    ListenerCheck check_listener;
    // Listened on too, IPv6 only, at the port `endpoint` got, with the same checks and routes; when it
    // cannot be, the service runs on `endpoint` alone.
    std::optional<boost::asio::ip::address_v6> ipv6_twin = std::nullopt;
    // One program's sound: the list route and the "application" request; empty where the platform
    // has neither (the route is then not found and the request refused).
    audio_capture::ApplicationAccess applications = {};
};

// The local service until the stop message arrives, then a graceful stop: no new connection,
// exchanges under way completed within limits.drain_timeout (then closed), streaming connections
// left to the runtime. `stop_rx` was subscribed by the caller before this task started, so an
// early stop is never missed. `stop` is the task's own sender: a coroutine's parameters live as
// long as it runs, so the task holds it to its end; it never sends (only the tray's Exit does).
// While either address is taken it serves on neither and tries both again every
// limits.bind_retry_interval (the first failure says "error binding to {}: {}" on standard error
// and logs one warning); when the endpoint cannot be bound for another reason it returns at once.
boost::asio::awaitable<void> run_web_server(StopSender stop, StopReceiver stop_rx, std::string_view app_version,
                                            ServerOptions options);

}  // namespace zelvo::web_server
