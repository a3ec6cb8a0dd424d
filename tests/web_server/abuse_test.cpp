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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/logging.hpp"
#include "platform/peer_user.hpp"
#include "support/program.hpp"
#include "support/service.hpp"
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
    EXPECT_FALSE(refused.keep_alive());
    const auto log = LogCapture::instance().records_of(WEB);
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const Record& r) { return r.message.starts_with("WebSocket connection established from"); }),
        16)
        << "the refused upgrade was logged as admitted";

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

// A page that stops reading holds its stream slot only for the write deadline and the little audio
// the kernel may queue for it, not for the half minute a grown send queue would hold.
TEST_F(Abuse, SixteenStreamsThatStopReadingAreDroppedSoonAfterTheWriteDeadlineAndThenAPageStreams) {
    Service service;  // the program's own write deadline of 10 s
    service.set_capture([](std::uint64_t rate, PacketSender& packets) -> Result<> {
        auto next = Clock::now();
        while (packets.send(Packet(rate / 10 * 2, 0))) {  // 100 ms of audio every 100 ms
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
        return {};
    });
    const auto started = Clock::now();
    std::vector<std::unique_ptr<WsClient>> stalled;
    for (int i = 0; i < 16; ++i) {
        stalled.push_back(connect_ws(io, service.port()));
        stalled.back()->write(net::buffer(std::string(CONFIG)));  // and never reads
    }
    const auto send_errors = [](const std::vector<Record>& records) {
        return std::count_if(records.begin(), records.end(), [](const Record& r) {
            return r.message.starts_with("WebSocket connection error: Failed to send audio packet to client");
        });
    };
    ASSERT_TRUE(LogCapture::instance().wait_for([&](const auto& records) { return send_errors(records) == 16; }, 20s));
    const auto dropped_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << "[ figures  ] 16 non-reading streams dropped after " << dropped_after.count() << " ms\n";
    // The write deadline, the quarter second of send queue and the client's own receive window
    // (Linux's default 128 KiB, 1.4 s of audio) come to just under 12 s; the bound leaves room for a
    // loaded machine, the figure is printed above.
    EXPECT_LT(dropped_after, 12500ms);
    ASSERT_TRUE(wait_until([&] { return service.active_connections() == 0; }));

    auto page = connect_ws(io, service.port());
    page->write(net::buffer(std::string(CONFIG)));
    beast::flat_buffer audio;
    page->read(audio);
    EXPECT_GE(audio.size(), 9600u);
}

// Refusals any client can cause at will are logged a few times a second per kind, with the count
// of those left out, however fast they come.
struct FloodCase {
    const char* name;
    std::string request;  // {port} is the service's
    std::string line;     // the start of the kind's log line
};

std::vector<FloodCase> flood_cases() {
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n";
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    return {
        {"NotFound", "GET /x HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n", "404 Not found"},
        {"ForeignHost", "GET /version HTTP/1.1\r\nHost: " + std::string(130, '\xff') + "\r\n\r\n", "Host forbidden: "},
        {"ForeignOrigin", get + "Origin: https://evil.example\r\n\r\n", "CORS forbidden: "},
        {"NoHandshake", get + "\r\n", "Unhandled rejection: "},
        {"NoOrigin", get + upgrade + "\r\n", "WebSocket connection rejected due to missing Origin header"},
    };
}

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class Flood : public Abuse, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(Flood, LogsAFewLinesASecondAndTheCountLeftOut) {
    Service service;
    auto request = GetParam().request;
    for (auto at = request.find("{port}"); at != std::string::npos; at = request.find("{port}"))
        request.replace(at, 6, std::to_string(service.port()));

    // Each refusal closes its connection: one request per connection, as fast as they are answered.
    int sent = 0;
    const auto started = Clock::now();
    while (Clock::now() - started < 2500ms) {
        auto socket = connect_raw(io, service.port());
        net::write(socket, net::buffer(request));
        EXPECT_FALSE(time_until_closed(socket, 5s) == std::nullopt) << "a refused connection stayed open";
        ++sent;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() + 1;
    int lines = 0, counts = 0;
    for (const auto& record : LogCapture::instance().records_of(WEB)) {
        lines += record.message.starts_with(GetParam().line);
        counts += record.message.starts_with("Left out ");
    }
    EXPECT_GT(sent, 3 * log::LINES_PER_SECOND) << "too few requests to flood the log";
    EXPECT_GE(lines, log::LINES_PER_SECOND);
    EXPECT_LE(lines, seconds * log::LINES_PER_SECOND) << sent << " requests";
    EXPECT_GE(counts, 1) << "the lines left out were not counted";
    EXPECT_LE(counts, 2 * seconds);  // a refused upgrade without an Origin makes two kinds of line
}

INSTANTIATE_TEST_SUITE_P(Kinds, Flood, ::testing::ValuesIn(flood_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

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

// --- the owner lookup ---

// The owner lookup runs off the web thread: one that takes 5 s holds only its own connection, which
// is refused at the lookup's deadline, while another client is answered meanwhile.
TEST_F(Abuse, AFiveSecondOwnerLookupHoldsOnlyItsOwnConnection) {
    Service service;
    struct Slow {
        std::mutex mutex;
        std::condition_variable ended;
        bool over = false;
        int lookups = 0;
    };
    auto slow = std::make_shared<Slow>();
    // The test's end cuts the 5 s short, so no lookup outlives it.
    const std::shared_ptr<void> end_slow_lookup(nullptr, [slow](void*) {
        std::lock_guard lock(slow->mutex);
        slow->over = true;
        slow->ended.notify_all();
    });
    service.set_peer_check([slow](const tcp::endpoint& local, const tcp::endpoint& peer) {
        std::unique_lock lock(slow->mutex);
        if (slow->lookups++ == 0) slow->ended.wait_for(lock, 5s, [&] { return slow->over; });
        lock.unlock();
        return platform::check_peer_user(local, peer);
    });

    auto first = connect_raw(io, service.port());
    net::write(first, net::buffer(std::string("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    wait_until([&] {
        std::lock_guard lock(slow->mutex);
        return slow->lookups == 1;
    });

    const auto asked = Clock::now();
    const auto second = http_exchange(service.port(), "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(second.result_int(), 200);
    EXPECT_LT(Clock::now() - asked, 1s);

    // The first is closed unanswered once its lookup is past the deadline, well before the 5 s.
    ASSERT_TRUE(time_until_closed(first, 4s)) << "the slowly looked-up connection stayed open";
    const auto answered = std::ranges::count(LogCapture::instance().records_of(WEB), std::string("GET /version"),
                                             [](const Record& r) { return r.message; });
    EXPECT_EQ(answered, 1);  // the second client's alone
    EXPECT_TRUE(LogCapture::instance().contains(WEB, "Peer forbidden: the owner lookup took longer than 1000 ms"));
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
    except ConnectionResetError:
        break
    if not chunk:
        break
    data += chunk
head, _, rest = data.partition(b"\r\n\r\n")
print(head.split(b"\r\n")[0].decode() or "closed", len(rest))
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

TEST_F(Abuse, AnotherUsersProcessIsClosedUnansweredAndNothingStreamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
    Service service;
    hold_captures(service);

    EXPECT_EQ(run_peer_client(service.port(), "/", true), "closed 0");
    EXPECT_EQ(run_peer_client(service.port(), "/version", true), "closed 0");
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

// Another user's 64 connections, each opened again as soon as the service closes it, for a while.
// Prints how long the longest one stayed open (in ms, still open ones counted at the end), how many
// bytes the service sent them and how many connections were made.
constexpr const char* FOREIGN_HOLDERS = R"(
import selectors, socket, sys, time
port, count, seconds, mode = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
head = f"POST /version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n".encode()
sends = {
    "idle": b"",
    "partial": head[:20],
    "keep-alive": f"GET /version HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode(),
    "body": head + b"Content-Length: 1048576\r\n\r\n" + b"x" * 1048576,
    "chunked": head + b"Transfer-Encoding: chunked\r\n\r\n100000\r\n" + b"x" * 1048576 + b"\r\n0\r\n\r\n",
}[mode]
selector = selectors.DefaultSelector()
opened = longest = received = 0
def open_one():
    global opened
    s = socket.create_connection(("127.0.0.1", port))
    started = time.monotonic()
    s.setblocking(False)
    try:
        s.send(sends)
    except OSError:
        pass
    opened += 1
    selector.register(s, selectors.EVENT_READ, started)
for _ in range(count):
    open_one()
end = time.monotonic() + seconds
while time.monotonic() < end:
    for key, _ in selector.select(0.05):
        try:
            data = key.fileobj.recv(65536)
        except BlockingIOError:
            continue
        except ConnectionResetError:
            data = b""
        if data:
            received += len(data)
            continue
        longest = max(longest, time.monotonic() - key.data)
        selector.unregister(key.fileobj)
        key.fileobj.close()
        open_one()
now = time.monotonic()
for key in selector.get_map().values():
    longest = max(longest, now - key.data)
print(round(longest * 1000), received, opened)
)";

struct Holders {
    std::chrono::milliseconds longest_open{};
    std::size_t bytes_answered = 0;
    int connections = 0;
};

Holders run_foreign_holders(std::uint16_t port, int count, std::chrono::milliseconds duration, const char* mode) {
    ChildProcess holders({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                          FOREIGN_HOLDERS, std::to_string(port), std::to_string(count),
                          std::to_string(duration.count() / 1000.0), mode});
    EXPECT_EQ(holders.wait(duration + 30s), 0) << holders.stderr_text();
    std::istringstream out(holders.stdout_text());
    Holders found;
    long long longest = 0;
    out >> longest >> found.bytes_answered >> found.connections;
    found.longest_open = std::chrono::milliseconds(longest);
    return found;
}

class ForeignHolders : public Abuse, public ::testing::WithParamInterface<const char*> {};

// While another user keeps 64 connections coming, the owner's requests and streams are answered
// at once; the foreign ones are closed unanswered and never take a session.
TEST_P(ForeignHolders, NeverLockTheOwnerOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
    Service service;
    hold_captures(service);
    auto holders =
        std::async(std::launch::async, [&] { return run_foreign_holders(service.port(), 64, 3s, GetParam()); });
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, "Peer forbidden: the peer belongs to another user (uid 65534)"));

    int answered = 0, streams = 0;
    auto slowest = 0ms;
    while (holders.wait_for(0s) != std::future_status::ready) {
        const auto started = Clock::now();
        answered += http_exchange(service.port(), version_request(service.port())).result_int() == 200;
        auto ws = connect_ws(io, service.port());
        ws->write(net::buffer(std::string(CONFIG)));
        beast::flat_buffer audio;
        ws->read(audio);
        streams += audio.size() > 0;
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started));
        ws->close(websocket::close_code::normal);
    }
    const auto foreign = holders.get();
    EXPECT_GT(answered, 5);
    EXPECT_EQ(streams, answered);
    EXPECT_LT(slowest, 1s) << "an owner's request and stream took " << slowest.count() << " ms";
    EXPECT_GT(foreign.connections, 64) << "no foreign connection was closed";
    EXPECT_EQ(foreign.bytes_answered, 0u);
    // Closed at accept: generous for a loaded machine; the figure itself goes to the benchmark.
    EXPECT_LT(foreign.longest_open, 500ms) << "a foreign connection stayed " << foreign.longest_open.count() << " ms";
    std::cout << "[ figures  ] " << GetParam() << ": " << foreign.connections << " foreign connections, longest open "
              << foreign.longest_open.count() << " ms; owner's slowest request + stream " << slowest.count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForeignHolders, ::testing::Values("idle", "partial", "keep-alive"),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

struct ClientFamily {
    const char* name;
    const char* address;
};

void PrintTo(const ClientFamily& c, std::ostream* os) { *os << c.name; }

class DualStack : public Abuse, public ::testing::WithParamInterface<ClientFamily> {};

// The owner's clients on either family reach a service that listens on both.
TEST_P(DualStack, ASameUserClientIsServed) {
    Service service({}, "::");
    tcp::socket socket(io);
    socket.connect({net::ip::make_address(GetParam().address), service.port()});
    net::write(socket, net::buffer(std::string("GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    beast::flat_buffer buffer;
    Response response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result_int(), 200);
}

// The IPv6 twin: served like the first address; where it cannot be had (no IPv6 loopback, here an
// address the machine lacks) the service runs on IPv4 alone and says so once.
TEST_F(Abuse, TheIPv6TwinIsServedAndWithoutItTheServiceRunsOnIPv4Alone) {
    {
        Service service({}, "127.0.0.1", "::1");
        tcp::socket socket(io);
        socket.connect({net::ip::make_address("::1"), service.port()});
        net::write(socket, net::buffer(std::string("GET /version HTTP/1.1\r\nHost: localhost\r\n\r\n")));
        beast::flat_buffer buffer;
        Response response;
        http::read(socket, buffer, response);
        EXPECT_EQ(response.result_int(), 200);
    }
    LogCapture::instance().clear();
    Service service({}, "127.0.0.1", "2001:db8::5");
    EXPECT_EQ(http_exchange(service.port(), version_request(service.port())).result_int(), 200);
    std::vector<std::string> warnings;
    for (const auto& record : service.start_log())
        if (record.level == "warning") warnings.push_back(record.message);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], fmt::format("WebSocket server listening on 127.0.0.1:{0} alone: cannot listen on "
                                       "[2001:db8::5]:{0}: error creating server listener: Cannot assign "
                                       "requested address",
                                       service.port()));
}

INSTANTIATE_TEST_SUITE_P(Families, DualStack,
                         ::testing::Values(ClientFamily{"IPv4", "127.0.0.1"}, ClientFamily{"IPv6", "::1"},
                                           ClientFamily{"MappedIPv6", "::ffff:127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- bodies ---

// No route takes a body; a request with one ends its connection unanswered and costs no memory,
// whoever sends it.
TEST_F(Abuse, SixtyFourMegabyteBodiesAreNeverRead) {
    Service service;
    const std::string head = fmt::format("POST /version HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", service.port());
    const std::string megabyte(1024 * 1024, 'x');
    const std::vector<std::string> requests{
        head + "Content-Length: 1048576\r\n\r\n" + megabyte,
        head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + megabyte + "\r\n0\r\n\r\n",
    };
    // Read, the bodies would cost 64 MiB or more; the client's own sockets and the sanitizer's
    // bookkeeping cost a little. The owner lookup's threads start with the first connections that
    // come together: started before the measure, their stacks are not counted as bodies.
    {
        std::vector<tcp::socket> warm_up;
        for (int i = 0; i < 64; ++i) warm_up.push_back(connect_raw(io, service.port()));
        for (auto& socket : warm_up) EXPECT_EQ(version_over(socket, service.port()).result_int(), 200);
    }
    const auto before = resident_bytes();
    for (const auto& request : requests) {
        std::vector<tcp::socket> sockets;
        for (int i = 0; i < 64; ++i) {
            sockets.push_back(connect_raw(io, service.port()));
            beast::error_code ec;  // the service may close before all is sent
            net::write(sockets.back(), net::buffer(request), ec);
        }
        for (auto& socket : sockets) {
            char byte;
            beast::error_code ec;
            EXPECT_EQ(socket.read_some(net::buffer(&byte, 1), ec), 0u) << "a body got an answer";
            EXPECT_TRUE(ec);
        }
    }
    const auto grown = static_cast<double>(resident_bytes()) - static_cast<double>(before);
    EXPECT_LT(grown, 4.0 * 1024 * 1024) << "the resident set grew by " << grown / 1024 / 1024 << " MiB";

    // Another user's bodies are not even accepted as requests. Every refused connection costs the
    // sanitizer's quarantine a few hundred bytes whatever it sends, and thousands come each second:
    // what bodies add is measured against connections that send nothing.
    if (::geteuid() == 0) {
        run_foreign_holders(service.port(), 64, 1s, "idle");  // the runtime's and the sanitizer's pools warm up
        const auto growth_per_connection = [&](const char* mode) {
            const auto before_foreign = static_cast<double>(resident_bytes());
            const auto foreign = run_foreign_holders(service.port(), 64, 1s, mode);
            EXPECT_EQ(foreign.bytes_answered, 0u);
            return (static_cast<double>(resident_bytes()) - before_foreign) / std::max(foreign.connections, 1);
        };
        const auto silent = growth_per_connection("idle");
        for (const auto* mode : {"body", "chunked"}) {
            const auto extra = (growth_per_connection(mode) - silent) * 64;
            std::cout << "[ figures  ] " << mode << ": 64 bodies cost " << extra / 1024
                      << " KiB beyond silent connections\n";
            EXPECT_LT(extra, 1024.0 * 1024) << mode;  // the figure is printed above
        }
    }
    auto after = connect_raw(io, service.port());
    EXPECT_EQ(version_over(after, service.port()).result_int(), 200);
}

}  // namespace
}  // namespace zelvo::testing
