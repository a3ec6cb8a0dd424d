// The service under abuse: idle and surplus connections, huge messages, hostile text, too many
// streams, another user's processes; over real sockets.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "service.hpp"
#include "support/program.hpp"
#include "support/wait.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using audio_capture::Packet;
using audio_capture::PacketSender;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

tcp::socket connect_raw(net::io_context& io, std::uint16_t port) {
    tcp::socket socket(io);
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
    return socket;
}

// Reads and drops what arrives until the server closes the connection; how long that took, or
// nothing when it is still open after `timeout`.
std::optional<std::chrono::milliseconds> time_until_closed(tcp::socket& socket, std::chrono::milliseconds timeout) {
    const auto started = Clock::now();
    const auto deadline = started + timeout;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd polled{socket.native_handle(), POLLIN, 0};
        if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) continue;
        if (::recv(socket.native_handle(), buffer, sizeof buffer, 0) <= 0)
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }
}

std::string upgrade_request(std::uint16_t port) {
    return fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: "
        "http://localhost:3010\r\n\r\n",
        port);
}

std::string version_request(std::uint16_t port) {
    return fmt::format("GET /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
}

// A client's masked text frame (the mask key is zero, so the payload reads as it is).
std::string text_frame(const std::string& payload) {
    std::string frame{'\x81', static_cast<char>(0x80 | payload.size())};
    return frame + std::string(4, '\0') + payload;
}

std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

struct Abuse : ::testing::Test {
    net::io_context io;
    std::atomic<int> captures_started = 0;
    std::atomic<std::uint64_t> last_rate = 0;

    // Streams hold their capture until the connection ends, with one packet sent first.
    void hold_captures(Service& service) {
        service.set_capture([this](std::uint64_t rate, PacketSender& packets) -> Result<> {
            last_rate = rate;
            ++captures_started;
            packets.send(Packet(rate / 10 * 2, 0));
            while (!packets.is_closed()) std::this_thread::sleep_for(5ms);
            return {};
        });
    }
};

// --- the HTTP phase ---

enum class Idle { silent, partial_request, after_an_answer };

class IdleConnection : public Abuse, public ::testing::WithParamInterface<Idle> {};

TEST_P(IdleConnection, IsClosedAfterTheRequestDeadline) {
    Service service({.request_timeout = 500ms});
    auto socket = connect_raw(io, service.port());
    if (GetParam() == Idle::partial_request) net::write(socket, net::buffer(std::string("GET /version HTTP/1.1\r\n")));
    if (GetParam() == Idle::after_an_answer) net::write(socket, net::buffer(version_request(service.port())));
    const auto closed = time_until_closed(socket, 5s);
    ASSERT_TRUE(closed) << "still open after 5 s";
    EXPECT_GE(*closed, 400ms);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IdleConnection,
                         ::testing::Values(Idle::silent, Idle::partial_request, Idle::after_an_answer),
                         [](const auto& info) {
                             switch (info.param) {
                             case Idle::silent: return "Silent";
                             case Idle::partial_request: return "PartialRequest";
                             case Idle::after_an_answer: return "AfterAnAnswer";
                             }
                             return "Unknown";
                         });

Response version_over(tcp::socket& socket, std::uint16_t port) {
    net::write(socket, net::buffer(version_request(port)));
    beast::flat_buffer buffer;
    Response response;
    http::read(socket, buffer, response);
    return response;
}

TEST_F(Abuse, SessionsBeyondSixtyFourAreClosedAtOnceAndLoggedOncePerBurst) {
    Service service;
    std::vector<tcp::socket> held;
    for (int i = 0; i < 64; ++i) held.push_back(connect_raw(io, service.port()));
    // Connections are accepted in order: once the last one is served, all 64 are sessions.
    EXPECT_EQ(version_over(held.back(), service.port()).result_int(), 200);

    for (int i = 0; i < 3; ++i) {
        auto surplus = connect_raw(io, service.port());
        const auto closed = time_until_closed(surplus, 5s);
        ASSERT_TRUE(closed) << "connection " << 65 + i << " was kept";
        EXPECT_LT(*closed, 2s);
    }
    int refusals = 0;
    for (const auto& r : LogCapture::instance().records_of(WEB))
        refusals += r.message == "Too many connections: 64 HTTP sessions are open, new connections are closed";
    EXPECT_EQ(refusals, 1);
    EXPECT_EQ(version_over(held.front(), service.port()).result_int(), 200) << "a held session stopped serving";

    // Once one ends, a new connection is served again.
    held.pop_back();
    EXPECT_TRUE(wait_until([&] {
        auto socket = connect_raw(io, service.port());
        beast::error_code ec;
        net::write(socket, net::buffer(version_request(service.port())), ec);
        beast::flat_buffer buffer;
        Response response;
        http::read(socket, buffer, response, ec);
        return !ec && response.result_int() == 200;
    }));
}

// --- the WebSocket phase ---

TEST_F(Abuse, ASixteenMegabyteMessageClosesTheConnectionWithMemoryFlat) {
    Service service;
    hold_captures(service);
    const std::string huge(16 * 1024 * 1024, '{');
    const auto before = resident_bytes();
    for (int i = 0; i < 4; ++i) {
        LogCapture::instance().clear();
        auto ws = connect_ws(io, service.port());
        beast::error_code ec;
        ws->write(net::buffer(huge), ec);  // the service may drop the connection before it is all sent
        beast::flat_buffer buffer;
        ws->read(buffer, ec);
        EXPECT_TRUE(ec) << "the connection stayed open";
        ASSERT_TRUE(LogCapture::instance().wait_for(WEB, CONFIG_ERROR));
        ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));
    }
    const auto grown = static_cast<double>(resident_bytes()) - static_cast<double>(before);
    EXPECT_LT(grown, 8.0 * 1024 * 1024) << "the resident set grew by " << grown / 1024 / 1024
                                        << " MiB over four 16 MiB messages";
    EXPECT_EQ(captures_started, 0);
}

struct LogCase {
    const char* name;
    std::string config;
    std::string shown;  // a piece the error line must show
};

std::vector<LogCase> log_cases() {
    return {
        {"MegabyteConfig", R"({"type":")" + std::string(1024 * 1024, 'x') + R"("})", ""},
        {"ForgedLinesInTheTag",
         R"({"type":"\u001b[2J\r\n2026-01-01 INFO [zelvo_murek] forged)" + std::string(3000, 'y') +
             R"(","sample_rate":1})",
         "unknown variant `\\u{1b}[2J\\u{d}\\u{a}2026-01-01 INFO"},
        {"ControlCharactersInTheRate", R"({"type":"loopback","sample_rate":"\u0007\u001b]0;x\u0007"})",
         "invalid type: string \"\\u{7}\\u{1b}]0;x\\u{7}\", expected u64"},
        {"LongNumber", R"({"type":"loopback","sample_rate":-)" + std::string(3900, '9') + "}",
         "invalid value: integer `-999"},
    };
}

class HostileConfig : public Abuse, public ::testing::WithParamInterface<LogCase> {};

TEST_P(HostileConfig, MakesAShortLogLineWithoutRawControlCharacters) {
    Service service;
    hold_captures(service);
    auto ws = connect_ws(io, service.port());
    beast::error_code ec;
    ws->write(net::buffer(GetParam().config), ec);
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));

    bool shown = GetParam().shown.empty();
    for (const auto& record : LogCapture::instance().records_of(WEB)) {
        EXPECT_LT(record.message.size(), 1024u) << record.message.substr(0, 200);
        // Only the error report's own layout breaks lines: top line, blank, "Caused by:", the cause.
        EXPECT_LE(std::count(record.message.begin(), record.message.end(), '\n'), 3);
        for (const char c : record.message)
            EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
                << "raw control character " << int(c) << " in " << record.message.substr(0, 200);
        shown = shown || record.message.find(GetParam().shown) != std::string::npos;
    }
    EXPECT_TRUE(shown) << "no line shows " << GetParam().shown;
    EXPECT_EQ(captures_started, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileConfig, ::testing::ValuesIn(log_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Abuse, AConfigSentWithTheHandshakeStartsTheStreamInOneFramePerPacket) {
    Service service;
    hold_captures(service);
    auto socket = connect_raw(io, service.port());
    net::write(socket,
               net::buffer(upgrade_request(service.port()) + text_frame(R"({"type":"loopback","sample_rate":22050})")));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    http::read(socket, buffer, parser);
    ASSERT_EQ(parser.get().result_int(), 101);
    ASSERT_TRUE(wait_until([&] { return captures_started == 1; })) << "the configuration was lost";
    EXPECT_EQ(last_rate, 22050u);

    // The packet of 4410 bytes arrives as one final binary frame: 0x82, then 126 and a 16-bit length.
    while (buffer.size() < 4) buffer.commit(socket.read_some(buffer.prepare(64)));
    const auto* header = static_cast<const unsigned char*>(buffer.data().data());
    EXPECT_EQ(header[0], 0x82);
    EXPECT_EQ(header[1], 126);
    EXPECT_EQ(header[2] * 256 + header[3], 4410);
}

TEST_F(Abuse, TheSeventeenthStreamIsRefusedWith503) {
    Service service;
    hold_captures(service);
    std::vector<std::unique_ptr<WsClient>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(connect_ws(io, service.port()));
        streams.back()->write(net::buffer(std::string(CONFIG)));
    }
    ASSERT_TRUE(wait_until([&] { return captures_started == 16; }));

    const auto refused = http_exchange(service.port(), upgrade_request(service.port()));
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused.body(), "503 Service Unavailable");
    EXPECT_EQ(refused[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_TRUE(LogCapture::instance().contains(WEB, "Service unavailable: 16 streaming connections are open already"));
    EXPECT_EQ(service.active_connections(), 16);

    streams.front()->close(websocket::close_code::normal);
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(15)));
    EXPECT_NO_THROW(streams.front() = connect_ws(io, service.port()));
    EXPECT_EQ(service.active_connections(), 16);
}

TEST_F(Abuse, AStreamingClientThatStopsReadingIsDroppedAfterTheWriteDeadline) {
    Service service({.write_timeout = 500ms});
    std::atomic<bool> ended = false;
    service.set_capture([&](std::uint64_t, PacketSender& packets) -> Result<> {
        while (packets.send(Packet(1024 * 1024, 0))) {}
        ended = true;
        return {};
    });
    auto ws = connect_ws(io, service.port());
    ws->write(net::buffer(std::string(CONFIG)));  // and never reads
    EXPECT_TRUE(LogCapture::instance().wait_for(
        WEB,
        "WebSocket connection error: Failed to send audio packet to client\n\nCaused by:\n    "
        "The socket was closed due to a timeout"));
    EXPECT_TRUE(LogCapture::instance().contains(WEB, closed_line(0)));
    EXPECT_TRUE(wait_until([&] { return ended.load(); })) << "the capture was not told to stop";
}

// --- the sockets themselves ---

struct SocketFacts {
    bool listening = false;
    bool close_on_exec = false;
    bool no_delay = false;
};

// The service's sockets in this process: those whose local port is the service's.
std::vector<SocketFacts> service_sockets(std::uint16_t port) {
    std::map<std::string, bool> listening_by_inode;  // inode -> listening
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, skip;
        fields >> slot >> local >> remote >> state;
        for (int i = 0; i < 5; ++i) fields >> skip;
        std::string inode;
        fields >> inode;
        if (std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
            listening_by_inode[inode] = state == "0A";
    }
    std::vector<SocketFacts> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:[")) continue;
        const auto inode = target.substr(8, target.size() - 9);
        const auto it = listening_by_inode.find(inode);
        if (it == listening_by_inode.end()) continue;
        const int fd = std::stoi(entry.path().filename().string());
        int no_delay = 0;
        socklen_t size = sizeof no_delay;
        ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size);
        found.push_back({it->second, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, no_delay != 0});
    }
    return found;
}

TEST_F(Abuse, TheServicesSocketsAreCloseOnExecAndAcceptedOnesSendAtOnce) {
    Service service;
    hold_captures(service);
    auto streaming = connect_ws(io, service.port());
    auto plain = connect_raw(io, service.port());
    EXPECT_EQ(version_over(plain, service.port()).result_int(), 200);

    const auto sockets = service_sockets(service.port());
    EXPECT_EQ(std::count_if(sockets.begin(), sockets.end(), [](auto& s) { return s.listening; }), 1);
    EXPECT_EQ(std::count_if(sockets.begin(), sockets.end(), [](auto& s) { return !s.listening; }), 2);
    for (const auto& s : sockets) {
        EXPECT_TRUE(s.close_on_exec) << (s.listening ? "listening" : "accepted");
        if (!s.listening) {
            EXPECT_TRUE(s.no_delay);
        }
    }
}

// --- other users ---

// Connects, sends `path` as an upgrade request with a configuration in the same write, gathers
// what arrives for two seconds and prints the status line and the number of bytes after the head.
constexpr const char* PEER_CLIENT = R"(
import socket, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
config = b'{"type":"loopback","sample_rate":48000}'
s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Origin: http://localhost:3010\r\n\r\n").encode() + bytes([0x81, 0x80 | len(config), 0, 0, 0, 0]) + config)
s.settimeout(0.2)
data, end = b"", time.time() + 2
while time.time() < end:
    try:
        chunk = s.recv(65536)
    except socket.timeout:
        continue
    if not chunk:
        break
    data += chunk
head, _, rest = data.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode(), len(rest))
)";

std::string run_peer_client(std::uint16_t port, const std::string& path, bool as_nobody) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", PEER_CLIENT, std::to_string(port), path};
    if (as_nobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ChildProcess client(argv);
    EXPECT_EQ(client.wait(20s), 0) << client.stderr_text();
    auto out = client.stdout_text();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST_F(Abuse, AnotherUsersProcessGets403AndNothingStreamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
    Service service;
    hold_captures(service);

    EXPECT_EQ(run_peer_client(service.port(), "/", true), "HTTP/1.1 403 Forbidden 13");
    EXPECT_EQ(run_peer_client(service.port(), "/version", true), "HTTP/1.1 403 Forbidden 13");
    EXPECT_EQ(captures_started, 0);
    EXPECT_TRUE(LogCapture::instance().contains(WEB, "Peer forbidden: the peer belongs to another user (uid 65534)"));
    EXPECT_FALSE(LogCapture::instance().contains(WEB, established_line(1)));

    // The program's own user, with the very same client, still streams.
    EXPECT_EQ(run_peer_client(service.port(), "/version", false), "HTTP/1.1 200 OK 7");
    const auto own = run_peer_client(service.port(), "/", false);
    EXPECT_TRUE(own.starts_with("HTTP/1.1 101 Switching Protocols ")) << own;
    EXPECT_GT(std::stoul(own.substr(own.rfind(' ') + 1)), 9600u) << "no audio arrived";
    EXPECT_EQ(captures_started, 1);
}

}  // namespace
}  // namespace zelvo::testing
