// One program's sound through the running program: a real sound server (PulseAudio, PipeWire's pulse
// server), two players on one output, the list route and the "application" request.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <numbers>
#include <sstream>
#include <thread>

#include "sound_server.hpp"
#include "support/page_server.hpp"
#include "support/program.hpp"
#include "support/program_home.hpp"
#include "support/temp_dir.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sent in both kinds of request and used to turn sample counts into time, one sample per tick:
// 1500 ms is 72000 samples.
constexpr std::uint64_t RATE = 48000;
constexpr double AMPLITUDE = 0.5;  // of each player's tone

struct Reply {
    unsigned status = 0;
    std::string body;
};

// One blocking exchange on a connection of its own. A failed connect, write or read throws, and
// start_program relies on that to try again; without an origin the header is left out altogether.
Reply get(const std::string& path, const std::optional<std::string>& origin) {
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), 8505));
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, "127.0.0.1:8505");
    if (origin) request.set(http::field::origin, *origin);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return {response.result_int(), response.body()};
}

struct Listed {
    std::string id, name;
    bool playing = false;
};

// A status other than 200 marks the test as failed but does not stop it: the caller gets an empty
// list and goes on.
std::vector<Listed> list_applications() {
    const auto reply = get("/applications", "http://localhost:3010");
    EXPECT_EQ(reply.status, 200u) << reply.body;
    std::vector<Listed> listed;
    if (reply.status != 200) return listed;
    const auto answer = boost::json::parse(reply.body);
    for (const auto& entry : answer.at("applications").as_array())
        listed.push_back({std::string(entry.at("id").as_string()), std::string(entry.at("name").as_string()),
                          entry.at("playing").as_bool()});
    return listed;
}

// The id of the program named `name`, once it has a stream open (within 10 s).
std::string id_of(const std::string& name) {
    // 100 tries with 100 ms between them make the 10 s. A refused list request on any try still
    // fails the test, even if a later try finds the name.
    for (int i = 0; i < 100; ++i) {
        for (const auto& entry : list_applications())
            if (entry.name == name) return entry.id;
        std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << name << " is not listed";
    return {};
}

// A page's WebSocket with its first message.
class StreamClient {
public:
    explicit StreamClient(const std::string& request) : socket_(io_) {
        beast::get_lowest_layer(socket_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), 8505));
        // The decorator edits the upgrade request, so it has to be set before the handshake sends
        // that request.
        socket_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(http::field::origin, "http://localhost:3010"); }));
        socket_.handshake("127.0.0.1:8505", "/");
        socket_.text(true);
        socket_.write(net::buffer(request));
    }

    static std::string for_application(const std::string& id) {
        return fmt::format(R"({{"type":"application","sample_rate":{},"application":"{}"}})", RATE, id);
    }

    // The next packet's samples, or nothing once the stream has ended (timed_out: after `timeout`).
    std::optional<std::vector<std::int16_t>> next(std::chrono::milliseconds timeout = 5s) {
        // The read's handler writes to these locals by reference, so it must have run before next
        // returns, on the timeout path too.
        beast::flat_buffer buffer;
        beast::error_code error;
        bool done = false;
        socket_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
            error = ec;
            done = true;
        });
        // An io_context that has run out of work stays stopped. Without the restart, the second
        // call's run_for would return at once and look like a timeout.
        io_.restart();
        io_.run_for(timeout);
        if (!done) {
            // Cancelling makes the pending read complete with an error, and the second run lets
            // its handler finish while the buffer and flags still exist.
            beast::get_lowest_layer(socket_).cancel();
            io_.restart();
            io_.run();
            timed_out = true;
            return std::nullopt;
        }
        // A close and a broken connection both come back as nothing with timed_out left false,
        // which is how the tests tell an ended stream from a silent one.
        if (error) return std::nullopt;
        const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
        return samples_of(std::vector<std::uint8_t>(data, data + buffer.size()));
    }

    // At least `duration` of audio.
    std::vector<std::int16_t> read(std::chrono::milliseconds duration) {
        std::vector<std::int16_t> all;
        // Takes whole packets, so the result may be somewhat longer than asked: 300 ms needs 14400
        // samples, and the packet that crosses that count is kept entire. If the stream ends
        // early, the test is marked failed and the shorter audio is returned.
        while (all.size() < RATE * static_cast<std::uint64_t>(duration.count()) / 1000) {
            auto packet = next();
            if (!packet) {
                ADD_FAILURE() << "the stream ended";
                break;
            }
            all.insert(all.end(), packet->begin(), packet->end());
        }
        return all;
    }

    bool timed_out = false;

private:
    net::io_context io_;
    websocket::stream<beast::tcp_stream> socket_;
};

// The level of `frequency` in each 100 ms of `samples` (1.0 = full scale), by a Goertzel filter.
std::vector<double> levels_at(const std::vector<std::int16_t>& samples, double frequency) {
    // 4800 samples, so 440, 660 and 1000 Hz fit 44, 66 and 100 whole cycles into a window. A
    // remainder shorter than a window is dropped; 72000 samples give 15 levels.
    const std::size_t window = RATE / 10;
    std::vector<double> levels;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        const double w = 2 * std::numbers::pi * frequency / RATE;
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < window; ++i) {
            // The Hann taper brings both ends of the window to zero, so a strong tone elsewhere
            // spills very little into the measured frequency. The checks for a level 60 dB down
            // depend on that.
            const double hann = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / window);
            // The recurrence keeps only its last two values; dividing by 32768 brings the 16-bit
            // samples to full scale 1.0.
            const double s = hann * samples[at + i] / 32768.0 + 2 * std::cos(w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
        // The taper's values add up to half the window, and a sine of amplitude A yields a
        // magnitude of A times a quarter of the window. For A = 0.5 that is 600, and 2 * 600 /
        // 2400 gives 0.5 back.
        levels.push_back(2 * std::sqrt(power) / (0.5 * static_cast<double>(window)));
    }
    return levels;
}

// The floor turns digital silence into -240 dB instead of minus infinity. An amplitude of 0.5 is
// about -6 dB.
double db(double level) { return 20 * std::log10(std::max(level, 1e-12)); }

// Works on its own copy, because nth_element reorders the values. With an even count it returns
// the upper of the two middle ones.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The worst single window, so one 100 ms burst of an unwanted tone is enough to fail a check that
// the median would let pass.
double loudest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The sink input a process plays on.
std::string sink_input_of(int pid) {
    ChildProcess pactl({"pactl", "list", "sink-inputs"});
    EXPECT_EQ(pactl.wait(10s), 0);
    std::istringstream lines(pactl.stdout_text());
    std::string index;
    for (std::string line; std::getline(lines, line);) {
        // The header line comes before the properties of its sink input, so the last index seen
        // belongs to the process line that matches. The prefix has 12 characters: "Sink Input #42"
        // leaves "42".
        if (line.starts_with("Sink Input #")) index = line.substr(12);
        // The quotes around the number keep process 12 from matching 123.
        if (line.find(fmt::format("application.process.id = \"{}\"", pid)) != std::string::npos) return index;
    }
    ADD_FAILURE() << "no sink input of " << pid;
    return {};
}

struct ApplicationCapture : ProgramHome, ::testing::WithParamInterface<SoundServer::Kind> {
    // The service asks who listens on this origin's port for each request from it, so the listener
    // has to last as long as the test makes such requests.
    DevelopmentPageServer page_server;  // the page comes from http://localhost:3010

    std::unique_ptr<ChildProcess> start_program() {
        auto program = std::make_unique<ChildProcess>(std::vector<std::string>{program_path().string()}, env());
        wait_for_text(log_file(), banner());
        // The banner in the log is not taken as proof that the port answers. Any reply to /version
        // ends the wait, whatever its status, since only a failed exchange throws.
        for (int i = 0; i < 100; ++i) {
            try {
                get("/version", std::nullopt);
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        return program;
    }

    static std::unique_ptr<ChildProcess> player(const std::string& name, double frequency, double seconds,
                                                std::vector<std::string> options = {}) {
        std::vector<std::string> argv{TONE_PLAYER, name, fmt::format("{}", frequency), fmt::format("{}", seconds)};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<ChildProcess>(argv);
    }
};

TEST_P(ApplicationCapture, OneProgramAloneAtTheMixLevelAfterAMoveUntilItEnds) {
    SoundServer server(GetParam());
    ASSERT_TRUE(server.ready());
    auto program = start_program();
    auto low = player("Tone low", 440, 30);
    auto high = player("Tone high", 1000, 30);
    const auto low_id = id_of("Tone low");
    const auto high_id = id_of("Tone high");
    ASSERT_FALSE(low_id.empty());
    ASSERT_FALSE(high_id.empty());
    EXPECT_NE(low_id, high_id);
    EXPECT_EQ(low_id.find(std::to_string(low->pid())), std::string::npos);
    EXPECT_EQ(list_applications().size(), 2u) << "one entry per program, this program never";

    // The list is for allowed pages alone, as the sound is.
    EXPECT_EQ(get("/applications", "https://evil.example").status, 403u);
    // A request without an Origin header gets 500, unlike the 403 for a foreign origin.
    EXPECT_EQ(get("/applications", std::nullopt).status, 500u);

    StreamClient one(StreamClient::for_application(low_id));
    one.read(300ms);  // the start, while the streams come up
    const auto alone = one.read(1500ms);
    StreamClient mix(fmt::format(R"({{"type":"loopback","sample_rate":{}}})", RATE));
    mix.read(300ms);
    const auto whole = mix.read(1500ms);

    // The median stands for the steady level of the wanted tone, while the other player is judged
    // by its loudest window. 60 dB down is a thousandth of the amplitude: 0.0005 beside 0.5.
    const double tone = median(levels_at(alone, 440));
    EXPECT_NEAR(db(tone), db(AMPLITUDE), 1.0);
    EXPECT_LT(db(loudest(levels_at(alone, 1000))), db(tone) - 60) << "the other player is heard";
    EXPECT_NEAR(db(tone), db(median(levels_at(whole, 440))), 0.5) << "not at the level the whole mix has it";

    // Moved to another output (PulseAudio ends the monitor stream then; a new one follows).
    ASSERT_TRUE(run_command({"pactl", "move-sink-input", sink_input_of(low->pid()), "headset"}));
    one.read(500ms);
    const auto moved = one.read(1000ms);
    EXPECT_NEAR(db(median(levels_at(moved, 440))), db(AMPLITUDE), 1.0) << "lost after the move";
    EXPECT_LT(db(loudest(levels_at(moved, 1000))), db(tone) - 60);

    // Its end ends the stream, within a second.
    low->signal(SIGKILL);
    // SIGKILL gives the player no chance to close its stream itself. The clock starts once the
    // signal is sent.
    const auto ended = Clock::now();
    // Packets already under way are read and dropped first; the loop leaves at the first empty
    // result, or after 5 s if audio keeps coming.
    while (one.next(3s) && Clock::now() - ended < 5s) {}
    EXPECT_FALSE(one.timed_out) << "the stream outlived the program";
    EXPECT_LT(Clock::now() - ended, 1000ms);
    wait_for_text(log_file(), "the application has ended");

    // An id of a program that has ended, or one never given, is refused before any audio.
    for (const std::string& id : {low_id, std::string("0123456789abcdef0123456789abcdef")}) {
        // The handshake still succeeds, since the id only travels in the first message; the
        // refusal shows as a stream that ends without a packet.
        StreamClient refused(StreamClient::for_application(id));
        EXPECT_FALSE(refused.next(3s)) << "audio for " << id;
        EXPECT_FALSE(refused.timed_out);
    }
    EXPECT_THAT(wait_for_text(log_file(), "no application has this id"),
                ::testing::HasSubstr("WebSocket connection error: Failed to find the application"));
    // The mix client is still connected here, so this also checks that an open stream does not
    // hold up a normal exit.
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(20s), 0);
}

TEST_P(ApplicationCapture, ANewStreamAfterAPauseAndASecondStreamOfTheProgramJoin) {
    SoundServer server(GetParam());
    ASSERT_TRUE(server.ready());
    auto program = start_program();
    auto other = player("Tone high", 1000, 30);
    // Two streams of one program (a copy of itself at 660 Hz); the first pauses for 1.5 s halfway
    // and goes on with a new stream.
    auto paused = player("Tone low", 440, 8, {"--gap", "1500", "--second", "660"});
    const auto id = id_of("Tone low");
    ASSERT_FALSE(id.empty());
    // id_of returns as soon as the program is listed, perhaps before its copy plays. Counting at
    // once could find one entry merely because the copy was not there yet.
    std::this_thread::sleep_for(300ms);
    int named = 0;
    for (const auto& entry : list_applications()) named += entry.name == "Tone low";
    EXPECT_EQ(named, 1) << "one entry for the program and its copy";

    StreamClient one(StreamClient::for_application(id));
    const auto heard = one.read(7000ms);
    // The median: the program's own streams start and stop with clicks, which reach every frequency.
    EXPECT_LT(db(median(levels_at(heard, 1000))), db(AMPLITUDE) - 60) << "the other player is heard";
    // Over the 70 windows of 7 s, the median stays at the tone's level as long as 660 Hz sounds in
    // more than half of them.
    EXPECT_NEAR(db(median(levels_at(heard, 660))), db(AMPLITUDE), 1.0) << "the copy's stream is not in the mix";
    // 440 Hz: heard, then the pause's silence, then heard again from the new stream.
    const auto low = levels_at(heard, 440);
    // Loud means above about -9 dB and the pause below about -46 dB. A window that straddles an
    // edge of the pause can fall between the two and count as neither.
    const auto loud = [](double level) { return db(level) > db(AMPLITUDE) - 3; };
    const auto first = std::find_if(low.begin(), low.end(), loud);
    const auto pause = std::find_if(first, low.end(), [](double level) { return db(level) < db(AMPLITUDE) - 40; });
    EXPECT_NE(pause, low.end()) << "no pause heard";
    // Each search starts where the one before stopped, so the order has to be loud, quiet, loud.
    // If an earlier step finds nothing, the later ones search an empty range and fail too.
    EXPECT_NE(std::find_if(pause, low.end(), loud), low.end()) << "the new stream after the pause was not heard";
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(20s), 0);
}

// Runs each test once per sound server. The suffix becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, ApplicationCapture,
                         ::testing::Values(SoundServer::Kind::pulseaudio, SoundServer::Kind::pipewire),
                         [](const auto& info) {
                             return info.param == SoundServer::Kind::pulseaudio ? "PulseAudio" : "PipeWire";
                         });

}  // namespace
}  // namespace zelvo::testing
