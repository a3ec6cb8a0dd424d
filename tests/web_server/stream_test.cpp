// Streaming connections over real WebSockets, with scripted capture routines.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <thread>

#include "support/service.hpp"
#include "support/wait.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using audio_capture::Packet;
using audio_capture::PacketSender;

// What the connection reports when the capture routine returns while the client is still there.
// The routine's own error is logged separately, under CAPTURE.
const std::string PREMATURE = "WebSocket connection error: Audio capture thread has stopped prematurely";

// Waits until the capture channel is closed, i.e. the connection has ended.
void hold_until_closed(PacketSender& packets) {
    while (!packets.is_closed()) std::this_thread::sleep_for(5ms);
}

// Matches by prefix, for messages whose ending is the system's error text and differs between
// platforms.
bool has_error_line(const std::string& prefix) {
    for (const auto& r : LogCapture::instance().records_of(WEB))
        if (r.level == "error" && r.message.starts_with(prefix)) return true;
    return false;
}

// Counts the error lines under WEB alone; an error logged under CAPTURE does not show up here.
// Each comparison adds 0 or 1.
int error_lines() {
    int n = 0;
    for (const auto& r : LogCapture::instance().records_of(WEB)) n += r.level == "error";
    return n;
}

// Supplies a running service and a default capture that sends nothing and lasts as long as its
// connection. Tests that need packets or failures set their own routine before they connect, and
// captures_started then stays at 0.
struct Stream : ::testing::Test {
    Service service;
    net::io_context io;
    std::atomic<int> captures_started = 0;

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // a port.
        ASSERT_NE(service.port(), 0);
        // The routine has to stay until the channel closes: returning earlier would end the
        // connection with the PREMATURE error.
        service.set_capture([this](std::uint64_t, PacketSender& packets) -> Result<> {
            ++captures_started;
            hold_until_closed(packets);
            return {};
        });
    }
};

// --- the first message ---

enum class First { binary, ping, pong, close };

// Stream already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class FirstMessage : public Stream, public ::testing::WithParamInterface<First> {};

TEST_P(FirstMessage, OnlyTextIsAConfiguration) {
    auto ws = connect_ws(io, service.port());
    // The binary case sends the very CONFIG that other tests send as text, so what is refused is
    // the kind of message and not its content.
    switch (GetParam()) {
    case First::binary:
        ws->binary(true);
        ws->write(net::buffer(std::string(CONFIG)));
        break;
    case First::ping: ws->ping({}); break;
    case First::pong: ws->pong({}); break;
    case First::close: ws->close(websocket::close_code::normal); break;
    }
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, CONFIG_ERROR));
    // Checked without waiting, so the closing line must be logged before the error line awaited
    // above. The number is the count of connections that remain.
    EXPECT_TRUE(LogCapture::instance().contains(WEB, closed_line(0)));
    EXPECT_EQ(captures_started, 0);
    EXPECT_EQ(service.active_connections(), 0);
    // After a close the handshake has already finished the stream, so another read would prove
    // nothing.
    if (GetParam() != First::close) {
        // Nothing is sent back: the socket is simply closed.
        beast::flat_buffer buffer;
        beast::error_code ec;
        // The overload with an error code is needed because failure is the expected result; the
        // other one would throw.
        ws->read(buffer, ec);
        EXPECT_TRUE(ec) << "a message came back";
    }
}

std::string kind_name(const ::testing::TestParamInfo<First>& info) {
    switch (info.param) {
    case First::binary: return "Binary";
    case First::ping: return "Ping";
    case First::pong: return "Pong";
    case First::close: return "Close";
    }
    // Reached just for a value outside the enum; the switch covers all four kinds.
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FirstMessage, ::testing::Values(First::binary, First::ping, First::pong, First::close),
                         kind_name);

TEST_F(Stream, AClientThatSendsNothingIsDroppedAfterFiveSeconds) {
    // Taken before connecting, so the measured time includes the handshake and cannot come out
    // shorter than the service's own wait.
    const auto started = std::chrono::steady_clock::now();
    auto ws = connect_ws(io, service.port());
    // The limit must be well above the five seconds that the service itself waits.
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, CONFIG_ERROR, 15s));
    const auto waited = std::chrono::steady_clock::now() - started;
    // The 100 ms below five seconds allow for small timer differences, while a connection dropped
    // at once still fails.
    EXPECT_GE(waited, 4900ms);
    EXPECT_TRUE(LogCapture::instance().contains(WEB, closed_line(0)));
    EXPECT_EQ(captures_started, 0);
}

TEST_F(Stream, AnInvalidConfigurationEndsItWithTheReadersDescription) {
    auto ws = connect_ws(io, service.port());
    ws->write(net::buffer(std::string(R"({"type":"loopback"})")));
    // The expected text shows how nested errors are laid out: the outer message, a blank line,
    // "Caused by:" and the inner message indented by four spaces.
    const std::string expected =
        "WebSocket connection error: Failed to parse audio capture config\n\nCaused by:\n    missing field "
        "`sample_rate`";
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, expected));
    EXPECT_TRUE(LogCapture::instance().contains(WEB, closed_line(0)));
    EXPECT_EQ(captures_started, 0);
}

// --- streaming ---

Packet numbered(std::uint16_t index, std::size_t size = 9600) {
    // The size must be at least 2, since the first two bytes are overwritten with the index, low
    // byte first. The rest is index * 7 cut to eight bits: index 37 gives 259, so the packet is
    // 37, 0 and then all 3s. A packet that is lost, swapped or mixed up with another therefore
    // shows.
    Packet packet(size, static_cast<std::uint8_t>(index * 7));
    packet[0] = static_cast<std::uint8_t>(index & 0xff);
    packet[1] = static_cast<std::uint8_t>(index >> 8);
    return packet;
}

TEST_F(Stream, PacketsGoOutInOrderAndClientMessagesDoNotInterruptThem) {
    std::atomic<std::uint64_t> rate = 0;
    // Holds the capture between its two batches of 20, so that the client's messages are sent in
    // the middle of the stream.
    std::atomic<bool> go_on = false;
    std::atomic<bool> saw_closed = false;
    service.set_capture([&](std::uint64_t sample_rate, PacketSender& packets) -> Result<> {
        rate = sample_rate;
        for (std::uint16_t i = 0; i < 20; ++i)
            if (!packets.send(numbered(i))) return fail("send failed");
        while (!go_on) std::this_thread::sleep_for(1ms);
        for (std::uint16_t i = 20; i < 40; ++i)
            if (!packets.send(numbered(i))) return fail("send failed");
        hold_until_closed(packets);
        saw_closed = true;
        return {};
    });

    auto ws = connect_ws(io, service.port());
    // The keys are in another order than in the application request below and one is unknown;
    // neither may prevent the capture from starting.
    ws->write(net::buffer(std::string(R"({"sample_rate":44100,"type":"loopback","extra":true})")));
    beast::flat_buffer buffer;
    // The buffer has to be cleared each time, because a WebSocket read appends to what is already
    // there.
    const auto expect_packet = [&](std::uint16_t i) {
        buffer.clear();
        ws->read(buffer);
        EXPECT_TRUE(ws->got_binary());
        const auto expected = numbered(i);
        EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string(expected.begin(), expected.end()))
            << "packet " << i;
    };
    for (std::uint16_t i = 0; i < 20; ++i) expect_packet(i);
    // Can be read without waiting: the routine stores the rate before its first send, and 20
    // packets have arrived by now.
    EXPECT_EQ(rate, 44100u);

    ws->text(true);
    // Even a valid configuration must be without effect once streaming has begun.
    ws->write(net::buffer(std::string(CONFIG)));
    ws->binary(true);
    ws->write(net::buffer(std::string("x")));
    ws->ping({});
    ws->pong({});
    // Set after the four messages are written, so the second batch cannot start before them.
    go_on = true;
    for (std::uint16_t i = 20; i < 40; ++i) expect_packet(i);

    ws->close(websocket::close_code::normal);
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));
    EXPECT_TRUE(LogCapture::instance().contains(WEB, "WebSocket connection closed by client"));
    EXPECT_EQ(error_lines(), 0);
    EXPECT_EQ(service.active_connections(), 0);
    // Waited for, because the routine polls every 5 ms and may notice the closed channel later
    // than the log line appears.
    EXPECT_TRUE(wait_until([&] { return saw_closed.load(); })) << "the capture was not told to stop";
}

TEST_F(Stream, ACaptureThatEndsEndsTheConnectionWithinAboutASecond) {
    // Fails at once without sending anything, so the connection has to find out by itself that its
    // source is gone.
    service.set_capture([](std::uint64_t, PacketSender&) -> Result<> {
        return fail("Failed to create audio client", Error("device gone"));
    });
    auto ws = connect_ws(io, service.port());
    const auto sent = std::chrono::steady_clock::now();
    ws->write(net::buffer(std::string(CONFIG)));
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, PREMATURE));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(took, 3s) << "the capture check runs once a second";
    // The cause belongs to the capture's log, while the connection reports just that the capture
    // stopped.
    EXPECT_TRUE(LogCapture::instance().contains(
        CAPTURE, "Audio capture error: Failed to create audio client\n\nCaused by:\n    device gone"));
    EXPECT_TRUE(LogCapture::instance().contains(WEB, closed_line(0)));
}

TEST_F(Stream, AClientThatStopsReadingBlocksTheCaptureOnceThirtyTwoPacketsAreQueued) {
    constexpr std::size_t BIG = 4 * 1024 * 1024;  // two or three fill the sockets' buffers
    std::atomic<int> sent = 0;
    std::atomic<bool> ended = false;
    // Each successful send is counted, so sent stands still while a send is blocked.
    service.set_capture([&](std::uint64_t, PacketSender& packets) -> Result<> {
        while (packets.send(numbered(static_cast<std::uint16_t>(sent.load()), BIG))) ++sent;
        ended = true;  // the send failed: the connection released the channel
        return {};
    });
    auto ws = connect_ws(io, service.port());
    ws->write(net::buffer(std::string(CONFIG)));

    const int last = wait_until_stalled(sent, 500ms);
    // At least the 32 places of the channel must fill up. The upper bound of 37 leaves five
    // packets, 20 MiB, for the one being written and the sockets' buffers; a channel without a
    // limit would run past it.
    EXPECT_GE(last, 32);
    EXPECT_LE(last, 32 + 5) << "more than the channel and the sockets can hold";
    // The send must be blocked and not failed: a slow client does not lose its connection here.
    EXPECT_FALSE(ended);

    // Reading again lets the capture go on.
    beast::flat_buffer buffer;
    // Eight is more than the five packets allowed outside the channel, so at least three have to
    // come out of the queue and make room.
    for (int i = 0; i < 8; ++i) {
        buffer.clear();
        ws->read(buffer);
        EXPECT_EQ(buffer.size(), BIG);
    }
    EXPECT_TRUE(wait_until([&] { return sent > last; }));

    ws->close(websocket::close_code::normal);
    EXPECT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));
    // Closing must release a sender that is still blocked. Waiting for it also matters to the test
    // itself, as the routine refers to sent and ended on this stack.
    EXPECT_TRUE(wait_until([&] { return ended.load(); })) << "the blocked send did not fail";
}

TEST_F(Stream, AClientThatVanishesMidSendEndsItWithTheSendError) {
    std::atomic<int> sent = 0;
    std::atomic<bool> ended = false;
    service.set_capture([&](std::uint64_t, PacketSender& packets) -> Result<> {
        while (packets.send(numbered(0, 1024 * 1024))) ++sent;
        ended = true;
        return {};
    });
    auto ws = connect_ws(io, service.port());
    ws->write(net::buffer(std::string(CONFIG)));
    const int last = wait_until_stalled(sent, 300ms);  // the server is stuck in a send
    // Fewer than 32 would mean that the channel is not full and the capture had stopped for some
    // other reason.
    ASSERT_GE(last, 32);

    // The TCP socket under the WebSocket: closing it directly skips the closing handshake, so the
    // service learns of the loss from its failed send.
    auto& socket = ws->next_layer();
    socket.set_option(net::socket_base::linger(true, 0));  // a reset, not an orderly end
    socket.close();

    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));
    // Needs a wait of its own, since the error line may follow the closing line. The prefix stops
    // where the system's error text begins.
    EXPECT_TRUE(wait_until([] {
        return has_error_line("WebSocket connection error: Failed to send audio packet to client\n\nCaused by:\n    ");
    })) << LogCapture::instance().records_of(WEB).back().message;
    EXPECT_EQ(service.active_connections(), 0);
    EXPECT_TRUE(wait_until([&] { return ended.load(); }));
}

TEST_F(Stream, TwoConnectionsAreCountedApart) {
    auto first = connect_ws(io, service.port());
    first->write(net::buffer(std::string(CONFIG)));
    auto second = connect_ws(io, service.port());
    second->write(net::buffer(std::string(CONFIG)));
    // Both captures must be running before the counts are compared; otherwise the second upgrade
    // might still be under way.
    ASSERT_TRUE(wait_until([&] { return captures_started == 2; }));
    EXPECT_EQ(service.active_connections(), 2);
    EXPECT_TRUE(LogCapture::instance().contains(WEB, established_line(2)));

    first->close(websocket::close_code::normal);
    // The line gives the connections left, so closing one of two logs 1, and the other stream must
    // go on undisturbed.
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(1)));
    EXPECT_EQ(service.active_connections(), 1);
    second->close(websocket::close_code::normal);
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));
    EXPECT_EQ(error_lines(), 0);
}

TEST_F(Stream, StopDoesNotWaitForAnOpenStream) {
    auto ws = connect_ws(io, service.port());
    ws->write(net::buffer(std::string(CONFIG)));
    // Makes sure that a stream is really open when stop is called; without this the test could
    // pass with nothing to wait for.
    ASSERT_TRUE(wait_until([&] { return captures_started == 1; }));

    ASSERT_TRUE(service.stop(5s));
    EXPECT_TRUE(LogCapture::instance().contains(WEB, "WebSocket server stopped"));
    // The stream was not wound up before stop returned, or its closing line would be there.
    EXPECT_FALSE(LogCapture::instance().contains(WEB, closed_line(0)));

    // No new connection is accepted.
    net::ip::tcp::socket socket(io);
    beast::error_code ec;
    socket.connect({net::ip::make_address_v4("127.0.0.1"), service.port()}, ec);
    EXPECT_TRUE(ec);
}

// Mend: an upgrade that fails after it was counted is taken off the count again. A client that
// resets its connection right after the request makes the 101 fail; the read of the request may
// also see the reset first, so this is tried until the upgrade was counted.
TEST_F(Stream, AnUpgradeThatFailsAfterAdmissionIsTakenOffTheCountAgain) {
    // Written out by hand because the test needs a bare socket that it can reset right after the
    // request, with no client library waiting for the 101.
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: "
        "http://localhost:3010\r\n\r\n";
    trust_every_peer = true;
    // A shared_ptr runs its deleter even for a null pointer, so the flag is set back at the end of
    // the scope, also when a connect or write throws. A unique_ptr would not call it.
    const std::shared_ptr<void> distrust_again(nullptr, [](void*) { trust_every_peer = false; });
    bool mended = false;
    // The reset comes 0 to 490 µs after the request. The loop ends with the first attempt that
    // hits the window, and takes at least five seconds if none does.
    for (int attempt = 0; attempt < 50 && !mended; ++attempt) {
        // Without this, lines from an earlier attempt could be combined with those of the present
        // one.
        LogCapture::instance().clear();
        net::ip::tcp::socket socket(io);
        socket.connect({net::ip::make_address_v4("127.0.0.1"), service.port()});
        // With a linger time of zero, close() sends a reset and not an orderly end.
        socket.set_option(net::socket_base::linger(true, 0));
        net::write(socket, net::buffer(request));
        // The service reads the request and writes the 101 within some tens of microseconds: the reset
        // is swept across that window, 10 µs later each attempt (a spin: a sleep's slack is larger).
        const auto reset_at = std::chrono::steady_clock::now() + std::chrono::microseconds(10 * attempt);
        while (std::chrono::steady_clock::now() < reset_at) {}
        socket.close();
        // Gives the service time to finish with the connection. The count must then be 0 in every
        // attempt, whether or not the upgrade got as far as being counted.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(service.active_connections(), 0);
        // Counted, taken off again, and no streaming task ever ran for it.
        mended = LogCapture::instance().contains(WEB, established_line(1)) &&
                 LogCapture::instance().contains(WEB, closed_line(0)) && error_lines() == 0;
    }
    EXPECT_TRUE(mended) << "the reset never came between the request and the 101";
    EXPECT_EQ(captures_started, 0);
}

// --- one application ---

TEST_F(Stream, AnApplicationRequestRunsThatProgramsCaptureAndAnUnknownIdNone) {
    // Counts runs of the capture that serves the loopback type; it must stay at 0, as all requests
    // here ask for one application.
    std::atomic<int> whole_mix = 0;
    service.set_capture([&](std::uint64_t, PacketSender&) -> Result<> {
        ++whole_mix;
        return {};
    });
    // The list is left empty because nothing asks for it. The second member turns an id into a
    // capture routine, or into an error that ends the connection.
    service.set_applications({{}, [](std::string_view id) -> Result<audio_capture::CaptureRoutine> {
                                  if (id != "known") return fail("no application has this id");
                                  return [](std::uint64_t, PacketSender& packets) -> Result<> {
                                      if (!packets.send(numbered(7))) return fail("send failed");
                                      hold_until_closed(packets);
                                      return {};
                                  };
                              }});
    auto ws = connect_ws(io, service.port());
    ws->write(net::buffer(std::string(R"({"type":"application","sample_rate":16000,"application":"known"})")));
    beast::flat_buffer buffer;
    ws->read(buffer);
    // Packet 7 comes from the routine returned for "known", so receiving it proves which capture
    // ran.
    const auto expected = numbered(7);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string(expected.begin(), expected.end()));
    ws->close(websocket::close_code::normal);
    ASSERT_TRUE(LogCapture::instance().wait_for(WEB, closed_line(0)));

    // Each of these gets a connection of its own, and in both cases the read must fail without any
    // audio having arrived.
    for (const char* config :
         {R"({"type":"application","sample_rate":16000,"application":"stale"})", R"(["application",16000,""])"}) {
        auto refused = connect_ws(io, service.port());
        refused->write(net::buffer(std::string(config)));
        beast::error_code ec;
        refused->read(buffer, ec);
        EXPECT_TRUE(ec) << "audio for " << config;
    }
    EXPECT_TRUE(LogCapture::instance().wait_for(
        WEB,
        "WebSocket connection error: Failed to find the application\n\nCaused by:\n    no application has this id"));
    // An id that is not found must end the connection and never fall back to recording everything.
    EXPECT_EQ(whole_mix, 0) << "the whole mix in place of one program";
}

}  // namespace
}  // namespace zelvo::testing
