// The running program streams what a private PulseAudio server plays to a WebSocket client.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <thread>

#include "audio_capture/capture_loop.hpp"
#include "sound_server.hpp"
#include "support/log_lines.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;

// A page's WebSocket, from an allowed origin, with a read time-out.
class StreamClient {
public:
    // Connects, upgrades and sends the loopback request synchronously. These calls report failure
    // by throwing, so a constructed client means the service accepted the handshake and the
    // request was written.
    explicit StreamClient(std::uint64_t rate) : socket_(io_) {
        tcp::resolver resolver(io_);
        beast::get_lowest_layer(socket_).connect(resolver.resolve("127.0.0.1", "8505"));
        // The decorator is applied when the upgrade request is built, so it has to be set before
        // handshake() or the request would go out without its Origin.
        socket_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::origin, "http://localhost:3010");
        }));
        socket_.handshake("127.0.0.1:8505", "/");
        socket_.text(true);
        // Doubled braces are fmt's escape for literal ones: a rate of 48000 sends
        // {"type":"loopback","sample_rate":48000}.
        socket_.write(net::buffer(fmt::format(R"({{"type":"loopback","sample_rate":{}}})", rate)));
    }

    // The next binary message, or nothing once the connection has ended (or after `timeout`).
    std::optional<std::vector<std::uint8_t>> next(std::chrono::milliseconds timeout = 5s) {
        beast::flat_buffer buffer;
        beast::error_code error;
        bool done = false;
        // The handler writes to locals of this call by reference, so next() must not return while
        // the read is still pending.
        socket_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            error = ec;
            done = true;
        });
        // An io_context that has run out of work stays stopped, and without restart() the second
        // call of next() would return from run_for() at once, with its read not done.
        io_.restart();
        io_.run_for(timeout);
        if (!done) {
            // Cancelling makes the pending read complete with an error, and the run() below lets
            // its handler finish while buffer, error and done still exist. The tests stop reading
            // from a client once this has happened.
            beast::get_lowest_layer(socket_).cancel();
            io_.restart();
            io_.run();
            timed_out = true;
            return std::nullopt;
        }
        // A proper close and a broken connection both arrive here as an error. timed_out stays
        // false, which is how callers tell an ended connection from a silent one.
        if (error) {
            last_error = error.message();
            return std::nullopt;
        }
        const auto data = static_cast<const std::uint8_t*>(buffer.data().data());
        // A flat_buffer keeps its content in one contiguous block, so a pointer and a size cover
        // the whole message even if it came in several frames.
        return std::vector<std::uint8_t>(data, data + buffer.size());
    }

    bool timed_out = false;
    std::string last_error;

private:
    // Declared before socket_, which is built on it: members are constructed in this order and
    // destroyed in reverse, so the context outlives the socket.
    net::io_context io_;
    websocket::stream<beast::tcp_stream> socket_;
};

struct StreamEndToEnd : ProgramHome {
    DevelopmentPageServer page_server;  // the page comes from http://localhost:3010
    // Starts the program and returns once its port accepts connections. The tests create their
    // SoundServer first, because that puts PULSE_SERVER into the environment before the program is
    // launched.
    std::unique_ptr<ChildProcess> start_program() {
        auto program = std::make_unique<ChildProcess>(std::vector<std::string>{program_path().string()}, env());
        wait_for_text(log_file(), banner());
        // The banner comes before the port is known to be open, so the port is probed up to 100
        // times with 100 ms between failures. If none succeeds the program is returned all the
        // same, and the StreamClient built next throws.
        for (int i = 0; i < 100; ++i) {  // until the service listens
            try {
                net::io_context io;
                tcp::socket probe(io);
                probe.connect({net::ip::make_address("127.0.0.1"), 8505});
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        return program;
    }
};

class StreamedTone : public StreamEndToEnd, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(StreamedTone, ArrivesAtTheRequestedRateInPacketsOfAtLeast100Ms) {
    const std::uint64_t rate = GetParam();
    SoundServer server;
    ASSERT_TRUE(server.ready());
    auto program = start_program();

    StreamClient client(rate);
    std::vector<std::vector<std::uint8_t>> packets;
    // Waiting for a packet before playing anything proves that the capture is already running, so
    // the start of the tone cannot be missed.
    auto first = client.next(10s);
    ASSERT_TRUE(first) << "no first packet: " << client.last_error << "\n" << program->stderr_text();
    packets.push_back(std::move(*first));
    const auto streaming_since = std::chrono::steady_clock::now();
    server.play_tone(1000, 0.5, 1.0);
    // The stream runs at the sound's own pace: reading as much audio as time passed while the tone
    // played (however slowly it started), and half a second more, covers the whole tone and silence after it.
    const auto played = std::chrono::duration<double>(std::chrono::steady_clock::now() - streaming_since);
    // If playing took 1.2 s at 48000 Hz, this is (1.2 + 0.5) * 48000 = 81600 samples, or 163200
    // bytes. Casting to an integer before doubling keeps the count at whole 16-bit samples.
    const auto wanted_bytes = static_cast<std::size_t>((played.count() + 0.5) * static_cast<double>(rate)) * 2;
    for (std::size_t received = 0; received < wanted_bytes;) {
        auto packet = client.next();
        ASSERT_TRUE(packet) << "the stream stopped";
        received += packet->size();
        packets.push_back(std::move(*packet));
    }

    std::vector<std::uint8_t> all;
    for (const auto& packet : packets) {
        // An odd size would mean that a 16-bit sample was split between two messages.
        EXPECT_EQ(packet.size() % 2, 0u);
        EXPECT_GE(packet.size(), audio_capture::packet_threshold(rate));
        all.insert(all.end(), packet.begin(), packet.end());
    }
    const auto tone = measure_tone(samples_of(all), static_cast<double>(rate));
    // The tone lasts one second, so more than rate / 2 loud samples means that over half of it
    // arrived; at 11025 Hz the bound is 5512.
    ASSERT_GT(tone.samples, rate / 2) << "the tone was not captured";
    EXPECT_NEAR(tone.frequency, 1000, 10);
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. One decibel either way
    // allows roughly 0.315 to 0.397, so a wrong gain or a lost channel in the mix to mono shows up
    // here.
    EXPECT_NEAR(20 * std::log10(tone.rms / (0.5 / std::sqrt(2.0))), 0, 1);
}

// The tone is played at 48000 Hz, so the first rate needs no conversion, 16000 is exactly a third
// of it, and 44100 and 11025 are not whole fractions of it.
INSTANTIATE_TEST_SUITE_P(Rates, StreamedTone, ::testing::Values(48000, 44100, 16000, 11025));

// A suspended sink's monitor delivers nothing, as a quiet loopback does: the stream outlasts the
// capture's 10 s wait and carries what plays once the sink runs again.
TEST_F(StreamEndToEnd, AStreamOutlastsASuspendedSinkAndCarriesATonePlayedAfterItResumes) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    auto program = start_program();

    StreamClient client(48000);
    ASSERT_TRUE(client.next(10s)) << client.last_error;
    ASSERT_TRUE(run_command({"pactl", "suspend-sink", "ci_sink", "1"}));
    // Longer than the 10 s wait, so the capture has to get through at least one time-out with no
    // data while the client stays connected.
    std::this_thread::sleep_for(12s);
    ASSERT_TRUE(run_command({"pactl", "suspend-sink", "ci_sink", "0"}));
    server.play_tone(1000, 0.5, 1.0);

    std::vector<std::uint8_t> all;
    for (int i = 0; i < 40; ++i) {  // what queued before the suspension, the tone, and silence after it
        auto packet = client.next();
        ASSERT_TRUE(packet) << "the stream stopped: " << client.last_error << "\n" << read_file(log_file());
        all.insert(all.end(), packet->begin(), packet->end());
        // 24000 samples are half a second at 48000 Hz. The whole recording is measured again after
        // each packet, as the tone may be spread over several, and at least six packets are read
        // before the loop may end.
        if (measure_tone(samples_of(all), 48000).samples > 24000 && i >= 5) break;
    }
    const auto tone = measure_tone(samples_of(all), 48000);
    ASSERT_GT(tone.samples, 24000u) << "the tone was not carried";
    EXPECT_NEAR(tone.frequency, 1000, 10);
    const auto log = read_file(log_file());
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Audio capture error")));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("WebSocket connection error")));
}

TEST_F(StreamEndToEnd, AKilledSoundServerEndsTheConnectionAndTheServiceGoesOn) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    auto program = start_program();

    StreamClient client(48000);
    ASSERT_TRUE(client.next(10s));
    server.kill_server();
    const auto killed = std::chrono::steady_clock::now();
    // Packets sent before the kill may still be queued, so they are read off until the connection
    // ends or 3 s pass without a message.
    while (client.next(3s)) {}
    EXPECT_FALSE(client.timed_out) << "the connection stayed open";
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2500ms);

    // The program writes its log independently of closing the socket, so the line is awaited
    // before the records are read.
    wait_for_text(log_file(), "Audio capture thread has stopped prematurely");
    auto log = read_log(log_file());
    int capture_error = -1;
    // The step that fails depends on where the kill catches the capture, so any "Failed to"
    // message is accepted, provided that it carries an underlying cause.
    for (int i = 0; i < static_cast<int>(log.size()); ++i)
        if (log[i].target == "zelvo_murek::audio_capture" && log[i].level == "ERROR" &&
            log[i].message.starts_with("Audio capture error: Failed to ") &&
            log[i].message.find("\n\nCaused by:\n\t") != std::string::npos)
            capture_error = i;
    EXPECT_GE(capture_error, 0);
    EXPECT_GE(find_record(log, "zelvo_murek::web_server",
                          "WebSocket connection error: Audio capture thread has stopped prematurely"),
              0);
    EXPECT_GE(
        find_record(log, "zelvo_murek::web_server", "WebSocket connection is closed (Nbr of active connections: 0)"),
        0);

    // A new connection is still admitted; with no sound server its capture fails at once.
    StreamClient again(48000);
    // The constructor has returned, so the handshake was accepted; the loop then expects the
    // connection to end by itself and not by the time-out.
    while (again.next(3s)) {}
    EXPECT_FALSE(again.timed_out);
    const auto text = wait_for_text(log_file(), "Failed to create audio client");
    EXPECT_THAT(text, ::testing::HasSubstr("Audio capture error: Failed to create audio client\n\nCaused by:\n\t"));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(20s), 0);
}

// Another account's listener on the service's address, as its own copy of the program would hold it.
class ForeignListener {
public:
    // Runs a small Python listener as uid 65534, which setpriv can do only with root's rights. The
    // script prints its word after listen() has succeeded, so seeing that word means the port is
    // held; after 10 s the constructor gives up and listening() reports false.
    explicit ForeignListener(const std::string& address)
        : process_({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                    fmt::format("import socket, time\n"
                                "s = socket.socket(socket.AF_INET6 if ':' in '{0}' else socket.AF_INET)\n"
                                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"  // earlier runs' TIME_WAIT
                                "s.bind(('{0}', 8505))\n"
                                "s.listen()\n"
                                "print('listening', flush=True)\n"
                                "time.sleep(600)\n",
                                address)}) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (process_.stdout_text().find("listening") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }
    bool listening() const { return process_.stdout_text().find("listening") != std::string::npos; }
    std::string errors() const { return process_.stderr_text(); }
    void close() {
        // setpriv replaces itself with python3, so the signal reaches the process that owns the
        // socket. Waiting for its end ensures that the kernel has closed the listener before the
        // test starts timing the release.
        process_.signal(SIGKILL);
        process_.wait(5s);
    }

private:
    ChildProcess process_;
};

struct HeldAddress {
    const char* name;
    const char* address;   // held by another user when the program starts
    const char* shown_as;  // in the program's lines
    bool across_a_retry;   // held past the first retry, which must not log again
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures, where
// it would otherwise dump the struct's bytes.
void PrintTo(const HeldAddress& c, std::ostream* os) { *os << c.name; }

class AddressHeldAtStart : public StreamEndToEnd, public ::testing::WithParamInterface<HeldAddress> {};

// Another account's program has the port (fast user switching, a second seat): this one waits and
// serves, on both addresses, as soon as that program lets go.
TEST_P(AddressHeldAtStart, TheServiceComesWhenTheOtherUserLetsGoAndStreamsATone) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to hold the port as another user (setpriv)";
    SoundServer server;
    ASSERT_TRUE(server.ready());
    ForeignListener holder(GetParam().address);
    ASSERT_TRUE(holder.listening()) << holder.errors();

    ChildProcess program({program_path().string()}, env());
    const auto waiting =
        fmt::format("WebSocket server waiting for {}: error creating server listener: ", GetParam().shown_as);
    wait_for_text(log_file(), waiting);
    if (GetParam().across_a_retry) std::this_thread::sleep_for(5500ms);
    auto log = read_file(log_file());
    ASSERT_THAT(log, ::testing::HasSubstr(waiting)) << program.stderr_text();
    // Holding one address must keep the program from serving on either, so no listening line may
    // be there yet, not even for the free address.
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("WebSocket server listening on")));

    holder.close();
    const auto released = std::chrono::steady_clock::now();
    wait_for_text(log_file(), "WebSocket server listening on: [::1]:8505", 10s);
    const auto bound_after = std::chrono::steady_clock::now() - released;
    log = read_file(log_file());
    EXPECT_THAT(log, ::testing::HasSubstr("WebSocket server listening on: 127.0.0.1:8505"));
    ASSERT_THAT(log, ::testing::HasSubstr("WebSocket server listening on: [::1]:8505"));
    EXPECT_LT(bound_after, 6s);

    const auto stderr_text = program.stderr_text();
    const auto binding = fmt::format("error binding to {}: error creating server listener: ", GetParam().shown_as);
    // Equal first and last positions mean that the text occurs at most once, and the next check
    // rules out its absence. In the IPv4 case this spans a retry, so a repeated report would be
    // caught.
    EXPECT_EQ(stderr_text.find(binding), stderr_text.rfind(binding)) << stderr_text;
    EXPECT_NE(stderr_text.find(binding), std::string::npos) << stderr_text;
    EXPECT_EQ(log.find("WebSocket server waiting for"), log.rfind("WebSocket server waiting for")) << log;

    StreamClient client(16000);
    ASSERT_TRUE(client.next(10s)) << client.last_error;
    server.play_tone(1000, 0.5, 1.0);
    std::vector<std::uint8_t> all;
    // 8000 samples are half a second at 16000 Hz; the limit of 40 packets ends the loop if the
    // tone never comes.
    for (int i = 0; i < 40 && measure_tone(samples_of(all), 16000).samples < 8000; ++i) {
        auto packet = client.next();
        ASSERT_TRUE(packet) << "the stream stopped: " << client.last_error;
        all.insert(all.end(), packet->begin(), packet->end());
    }
    const auto tone = measure_tone(samples_of(all), 16000);
    ASSERT_GT(tone.samples, 8000u) << "the tone was not carried";
    EXPECT_NEAR(tone.frequency, 1000, 10);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(20s), 0);
}

// The last argument names each instance after its case, so the tests end in /IPv4 and /IPv6 and
// not in an index. GoogleTest requires such names to be unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Addresses, AddressHeldAtStart,
                         ::testing::Values(HeldAddress{"IPv4", "127.0.0.1", "127.0.0.1:8505", true},
                                           HeldAddress{"IPv6", "::1", "[::1]:8505", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvo::testing
