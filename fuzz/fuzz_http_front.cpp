// The local service's HTTP front: one real session (the server's own serve_http) over a connected
// socket pair, fed the input as a client would send it. The input is what the client sends; a
// "@@WS@@" in it splits it: the part before goes first, the rest only after the server has
// answered and waits again (so WebSocket frames follow an accepted upgrade instead of vanishing
// into the HTTP reader's buffer). Whatever the client sends, every session ends, the count of
// streaming connections returns to zero and nothing is left on the server's list.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "audio_capture/capture_loop.hpp"
#include "web_server/http_session.hpp"

namespace net = boost::asio;
using namespace zelvo;

namespace {

constexpr std::string_view SPLIT = "@@WS@@";

// A capture that delivers packets of PACKET_DURATION at the rate until the connection lets go.
Result<> capture(std::uint64_t sample_rate, audio_capture::PacketSender& packets) {
    const audio_capture::Packet packet(audio_capture::packet_threshold(std::min<std::uint64_t>(sample_rate, 96000)));
    for (int i = 0; i < 4; ++i)
        if (auto sent = packets.send(packet); !sent) return sent;
    return {};
}

// The client's reading side: takes everything the server sends, so its writes never stall.
net::awaitable<void> drain(net::local::stream_protocol::socket& client) {
    std::array<char, 4096> sink;
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
    }
}

void send(net::io_context& io, net::local::stream_protocol::socket& client, std::string_view bytes) {
    net::co_spawn(
        io,
        [&client, bytes]() -> net::awaitable<void> {
            co_await net::async_write(client, net::buffer(bytes.data(), bytes.size()),
                                      net::as_tuple(net::use_awaitable));
        },
        net::detached);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find(SPLIT);
    const auto first = input.substr(0, split);
    const auto rest = split == std::string_view::npos ? std::string_view() : input.substr(split + SPLIT.size());

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    net::io_context io;
    net::ip::tcp::socket server_end(io);
    server_end.assign(net::ip::tcp::v4(), fds[0]);
    net::local::stream_protocol::socket client(io);
    client.assign(net::local::stream_protocol(), fds[1]);

    std::atomic<std::uint16_t> active_connections = 0;
    web_server::ServerOptions options{
        .capture = capture,
        .active_connections = active_connections,
        // The peer of a socket pair has no TCP owner to look up; the peer check is not what is fuzzed.
        .check_peer = [](const net::ip::tcp::endpoint&, const net::ip::tcp::endpoint&) { return Result<>{}; },
    };
    auto server = std::make_shared<web_server::ServerState>(io.get_executor(), "0.7.0-a", std::move(options));
    server->port = 8505;  // seeds name Host 127.0.0.1:8505
    auto session = std::make_unique<web_server::HttpSession>(std::move(server_end));
    server->sessions.insert(session.get());
    net::co_spawn(io, web_server::serve_http(server, std::move(session)), net::detached);
    net::co_spawn(io, drain(client), net::detached);

    send(io, client, first);
    while (io.poll() > 0) {}
    send(io, client, rest);
    while (io.poll() > 0) {}
    client.shutdown(net::socket_base::shutdown_send);
    io.run();

    if (active_connections.load() != 0 || !server->drained()) std::abort();
    return 0;
}
