// The Linux capture source against a real PulseAudio server (and PipeWire's pulse server), driven
// by capture_loop in-process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "audio_capture/capture_loop.hpp"
#include "platform/capture_source_factory.hpp"
#include "sound_server.hpp"
#include "support/log_sink.hpp"

// libpulse publishes some of its own mutexes through its own atomics, which ThreadSanitizer does not
// see (the library is not built with it): the first lock of such a mutex on the mainloop thread reads
// as a race with its allocation. Nothing else of the library or of this program is left out.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }

namespace zelvo::audio_capture {
namespace {

using namespace std::chrono_literals;
using testing::SoundServer;

// The platform source, with the size of every read recorded.
class RecordingSource final : public CaptureSource {
public:
    explicit RecordingSource(std::unique_ptr<CaptureSource> inner) : inner_(std::move(inner)) {}

    Result<> prepare_thread() override { return inner_->prepare_thread(); }
    Result<> create_client() override { return inner_->create_client(); }
    Result<> initialize(std::uint32_t rate) override { return inner_->initialize(rate); }
    Result<> attach_event() override { return inner_->attach_event(); }
    Result<> get_capture_service() override { return inner_->get_capture_service(); }
    Result<> start() override { return inner_->start(); }
    Result<std::uint32_t> next_packet_frames() override { return inner_->next_packet_frames(); }
    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        auto read = inner_->read_packet(buffer);
        if (read) {
            std::lock_guard lock(mutex_);
            largest_read_bytes_ = std::max<std::size_t>(largest_read_bytes_, std::size_t{read->frames} * 2);
        }
        return read;
    }
    void wake_when_pending(std::size_t bytes) override { inner_->wake_when_pending(bytes); }
    Result<DataWait> wait_for_data(std::chrono::milliseconds timeout) override {
        return inner_->wait_for_data(timeout);
    }
    void interrupt() override { inner_->interrupt(); }
    Result<> stop() override { return inner_->stop(); }
    void release() override { inner_->release(); }

    std::size_t largest_read_bytes() const {
        std::lock_guard lock(mutex_);
        return largest_read_bytes_;
    }

private:
    std::unique_ptr<CaptureSource> inner_;
    mutable std::mutex mutex_;
    std::size_t largest_read_bytes_ = 0;
};

// One capture on its own thread, as start_capture runs it, with the packets collected here.
class Capture {
public:
    // The receiver is moved out of the pair so that close() can destroy it alone, while the sender
    // stays in place for the loop.
    explicit Capture(std::uint64_t rate, std::size_t channel_capacity = 32)
        : source_(platform::make_capture_source()),
          channel_(make_packet_channel(channel_capacity)),
          receiver_(std::move(channel_.second)) {
        // Started last, when the members it uses exist. The thread keeps `this`, so a Capture must
        // stay at its address while it runs.
        result_ = std::async(std::launch::async, [this, rate] { return capture_loop(rate, channel_.first, source_); });
    }
    // Closing first matters: the future from std::async waits for its thread when destroyed, and
    // result_ is destroyed before receiver_, so a running loop would never see the channel close.
    ~Capture() { close(); }

    // Collects packets until `until` holds or the capture ends; false at the deadline.
    bool collect(const std::function<bool()>& until, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto packet = receiver_->try_receive()) {
                packets.push_back(std::move(*packet));
                arrivals.push_back(std::chrono::steady_clock::now());
            }
            if (until()) return true;
            if (result_.wait_for(5ms) == std::future_status::ready) return until();
        }
        return false;
    }

    // Call this and collect() only before close(), which uses up the future they wait on.
    bool finished() { return result_.wait_for(0ms) == std::future_status::ready; }

    // Releases the receiving end, as the connection does, and waits for the thread to end.
    Result<> close() {
        receiver_.reset();
        // get() leaves the future invalid, so later calls, such as those in a failure message or
        // the destructor, return the stored result.
        if (!result_.valid()) return last_;
        last_ = result_.get();
        return last_;
    }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> all;
        for (const auto& p : packets) all.insert(all.end(), p.begin(), p.end());
        return all;
    }

    RecordingSource source_;
    std::vector<Packet> packets;
    std::vector<std::chrono::steady_clock::time_point> arrivals;  // of each packet, as taken from the channel

private:
    std::pair<PacketSender, PacketReceiver> channel_;
    std::optional<PacketReceiver> receiver_;
    std::future<Result<>> result_;
    Result<> last_;
};

// Converts an amplitude ratio to decibels: 1 gives 0 and 2 gives about 6.
double db(double ratio) { return 20 * std::log10(ratio); }

// Captures while a 1 kHz stereo tone at half scale plays, and checks what arrives.
void check_tone_capture(SoundServer& server, std::uint64_t rate) {
    Capture capture(rate);
    ASSERT_TRUE(capture.collect([&] { return !capture.packets.empty(); })) << "no first packet";
    server.play_tone(1000, 0.5, 1.0);
    // `packets` grows only inside collect(), so this still counts what came before the tone.
    // Packets sent during playback wait in the channel, whose 32 slots hold about 3.2 seconds at a
    // tenth of a second each.
    const auto after_tone = capture.packets.size();
    ASSERT_TRUE(capture.collect([&] { return capture.packets.size() >= after_tone + 5; }));  // silence keeps coming
    ASSERT_TRUE(capture.close()) << capture.close().error().report();

    const auto threshold = packet_threshold(rate);
    const auto largest_read = capture.source_.largest_read_bytes();
    ASSERT_GT(largest_read, 0u);
    for (const auto& packet : capture.packets) {
        EXPECT_EQ(packet.size() % 2, 0u);
        EXPECT_GE(packet.size(), threshold);
        // Before its last read a packet was still below the threshold, so it exceeds it by less
        // than one read. With a threshold of 9600 and reads of at most 1920 bytes, it stays below
        // 11520.
        EXPECT_LT(packet.size(), threshold + largest_read);
    }
    const auto tone = testing::measure_tone(testing::samples_of(capture.bytes()), static_cast<double>(rate));
    // One second of tone is about `rate` samples, and at least half of them must be found before
    // frequency and level mean anything.
    ASSERT_GT(tone.samples, rate / 2) << "the tone was not captured";
    EXPECT_NEAR(tone.frequency, 1000, 10) << "at " << rate << " Hz";
    // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354. One decibel either way allows
    // roughly 0.315 to 0.397.
    EXPECT_NEAR(db(tone.rms / (0.5 / std::sqrt(2.0))), 0, 1) << "at " << rate << " Hz";
}

class PulseCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::LogCapture::instance(); }
};

class PulseToneCapture : public PulseCapture, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(PulseToneCapture, HearsThePlayedToneAtTheRequestedRate) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    check_tone_capture(server, GetParam());
}

// The lowest and the highest rate a page may ask for, besides the usual ones.
INSTANTIATE_TEST_SUITE_P(Rates, PulseToneCapture, ::testing::Values(48000, 44100, 16000, 11025, 8000, 384000));

TEST_F(PulseCapture, HearsThePlayedToneThroughPipeWiresPulseServer) {
    SoundServer server(SoundServer::Kind::pipewire);
    ASSERT_TRUE(server.ready());
    check_tone_capture(server, 48000);
}

// A receiver that stops taking packets blocks the capture thread in its send while the tone plays:
// the source must hold on to everything the server delivers meanwhile and hand it over in order.
TEST_F(PulseCapture, AStalledReceiverLosesNoAudio) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    constexpr std::uint64_t rate = 48000;
    // With one slot, one packet is queued and the next blocks in send. The two-second tone is
    // about 192000 bytes against 9600 per packet, so most of it has to wait in the source or the
    // server.
    Capture capture(rate, 1);
    ASSERT_TRUE(capture.collect([&] { return !capture.packets.empty(); })) << "no first packet";
    const double seconds = 2.0;
    server.play_tone(1000, 0.5, seconds);  // nobody receives meanwhile
    const auto stalled_at = capture.bytes().size();
    // Three seconds of two-byte samples, 288000 bytes, is longer than the tone, so the whole of it
    // is included with some silence after it.
    ASSERT_TRUE(capture.collect([&] { return capture.bytes().size() >= stalled_at + 3 * rate * 2; }));
    ASSERT_TRUE(capture.close()) << capture.close().error().report();

    const auto tone = testing::measure_tone(testing::samples_of(capture.bytes()), static_cast<double>(rate));
    // Requires 86400 of the 96000 samples played.
    EXPECT_GT(tone.samples, static_cast<std::size_t>(0.9 * seconds * rate)) << "part of the tone was lost";
    EXPECT_NEAR(tone.frequency, 1000, 10);
}

TEST_F(PulseCapture, WithoutAServerCreatingTheClientFails) {
    testing::TempDir nowhere;
    // The socket path names a file that is not created, so the connection attempt itself fails.
    setenv("PULSE_SERVER", ("unix:" + (nowhere / "none").string()).c_str(), 1);
    Capture capture(48000);
    const auto result = capture.close();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "Failed to create audio client\n\nCaused by:\n\tConnection refused");
}

// Below 8000 Hz the server's work per second of audio grows without bound (a few 1 Hz streams get
// PulseAudio killed by its real-time limit); above 384000 Hz it converts nothing. Such rates fail the
// initialise step before the server sees them, one after the other, and the server lives on.
TEST_F(PulseCapture, RatesOutsideTheServersRangeFailTheInitialiseStep) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    for (const std::uint64_t rate : {1, 5, 7999, 384001, 100'000'000, 1, 384001}) {
        Capture capture(rate);
        const auto result = capture.close();
        ASSERT_FALSE(result) << rate;
        EXPECT_EQ(result.error().report(),
                  fmt::format("Failed to initialize audio client\n\nCaused by:\n\tsample rate {} Hz is not supported "
                              "(the supported rates are 8000 to 384000 Hz)",
                              rate));
    }
    EXPECT_TRUE(testing::run_command({"pactl", "info"})) << "the sound server did not live through it";
    Capture capture(48000);
    EXPECT_TRUE(capture.collect([&] { return capture.packets.size() >= 2; }));
    EXPECT_TRUE(capture.close());
}

TEST_F(PulseCapture, AKilledServerEndsTheCaptureWithAnError) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    Capture capture(48000);
    ASSERT_TRUE(capture.collect([&] { return capture.packets.size() >= 2; }));
    server.kill_server();
    // Two seconds is well below the loop's ten-second wait for data, so the server's death has to
    // wake the wait rather than let it time out.
    ASSERT_TRUE(capture.collect([&] { return capture.finished(); }, 2s)) << "the capture did not end";
    const auto result = capture.close();
    ASSERT_FALSE(result);
    // The error surfaces at the query after the wait, not as a failed wait. Only the context is
    // compared, not the platform's text.
    EXPECT_THAT(result.error().report(),
                ::testing::StartsWith("Failed to get next number of frames\n\nCaused by:\n\t"));
}

TEST_F(PulseCapture, AClosedChannelStopsTheCaptureInOrder) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    // Drops records left by earlier tests, since the list below must match exactly.
    testing::LogCapture::instance().take();
    Capture capture(16000);
    ASSERT_TRUE(capture.collect([&] { return !capture.packets.empty(); }));
    // close() returns after the thread has ended, so the stop messages are logged by the time they
    // are checked.
    ASSERT_TRUE(capture.close());
    EXPECT_THAT(testing::LogCapture::instance().messages("info"),
                ::testing::ElementsAre("Audio capture started (sample rate: 16000 Hz)",
                                       "Channel is closed, stopping audio capture", "Audio capture stopped"));
}

// Clients of the sound server that name themselves as this program.
int program_clients() {
    testing::ChildProcess pactl({"pactl", "list", "clients"});
    EXPECT_EQ(pactl.wait(10s), 0);
    const std::string text = pactl.stdout_text();
    int count = 0;
    // Counts occurrences by restarting the search one character past each match. pactl is a client
    // as well, but goes by another application name.
    for (auto at = text.find("application.name = \"Zelvo Murek\""); at != std::string::npos;
         at = text.find("application.name = \"Zelvo Murek\"", at + 1))
        ++count;
    return count;
}

TEST_F(PulseCapture, SixteenStreamsShareOneServerClient) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    std::vector<std::unique_ptr<Capture>> captures;
    // Held by pointer because each running thread refers to its Capture's address.
    for (int i = 0; i < 16; ++i) captures.push_back(std::make_unique<Capture>(16000));
    for (auto& capture : captures) ASSERT_TRUE(capture->collect([&] { return !capture->packets.empty(); }));

    // Every stream has delivered a packet and none is closed yet, so all sixteen are connected at
    // this moment.
    EXPECT_EQ(program_clients(), 1);
    for (auto& capture : captures) EXPECT_TRUE(capture->close());
    EXPECT_EQ(program_clients(), 0);  // the last stream to go ends the connection
}

// The latency the server has configured for `source` ("Latency: 0 usec, configured 10000 usec"), in
// microseconds; -1 when it does not say.
long configured_latency_usec(const std::string& source) {
    testing::ChildProcess pactl({"pactl", "list", "sources"});
    EXPECT_EQ(pactl.wait(10s), 0);
    const std::string text = pactl.stdout_text();
    const auto named = text.find("Name: " + source + "\n");
    if (named == std::string::npos) return -1;
    const auto configured = text.find("configured ", text.find("Latency: ", named));
    if (configured == std::string::npos || configured > text.find("Source #", named)) return -1;
    return std::stol(text.substr(configured + 11));
}

// The record stream asks the output it records to render no more than 10 ms ahead: a sound that
// starts playing waits behind what the output has rendered, and a packet for the block that
// completes it. (Sixteen streams of two rates ask no more of it than one.)
TEST_F(PulseCapture, TheRecordedOutputRendersAtMostTenMillisecondsAhead) {
    SoundServer server;
    ASSERT_TRUE(server.ready());
    std::vector<std::unique_ptr<Capture>> captures;
    for (int i = 0; i < 16; ++i) captures.push_back(std::make_unique<Capture>(i % 2 ? 48000 : 11025));
    for (auto& capture : captures) ASSERT_TRUE(capture->collect([&] { return !capture->packets.empty(); }));
    const long latency = configured_latency_usec("ci_sink.monitor");
    EXPECT_GT(latency, 0);
    EXPECT_LE(latency, 10'000);
    for (auto& capture : captures) EXPECT_TRUE(capture->close());
}

TEST_F(PulseCapture, AfterTheServerWentAwayANewStreamConnectsToTheNextServer) {
    auto first = std::make_unique<SoundServer>();
    ASSERT_TRUE(first->ready());
    Capture before(48000);
    ASSERT_TRUE(before.collect([&] { return !before.packets.empty(); }));
    first->kill_server();
    ASSERT_TRUE(before.collect([&] { return before.finished(); }, 2s));
    // The loop ended by itself with an error, and close() hands out that result.
    EXPECT_FALSE(before.close());

    SoundServer second;
    ASSERT_TRUE(second.ready());
    Capture after(48000);
    ASSERT_TRUE(after.collect([&] { return after.packets.size() >= 2; })) << "no packets after the reconnection";
    // `before` still exists here, but its capture has ended and released its stream, so only the
    // new connection counts.
    EXPECT_EQ(program_clients(), 1);
    EXPECT_TRUE(after.close());
}

// --- what users do with their outputs while a page listens -----------------------------------------

// A change to the server's outputs while one capture runs, and the output the user hears after it.
struct OutputChange {
    const char* name;
    std::function<void(SoundServer&)> make;
    const char* heard;  // the output a capture ends on ("" when it stays where it was)
};

const OutputChange OUTPUT_CHANGES[] = {
    {"NothingChanges", [](SoundServer&) {}, ""},
    {"TheDefaultIsSwitched", [](SoundServer& server) { server.set_default_sink("headset"); }, "headset"},
    {"TheRecordedOutputIsUnplugged", [](SoundServer& server) { server.remove_sink("ci_sink"); }, "headset"},
    // A Bluetooth profile switch: the headset's sink goes and another one, at another rate and
    // channel count, takes its place as the default.
    {"TheOutputIsReplacedByOneAtAnotherRate",
     [](SoundServer& server) {
         server.remove_sink("ci_sink");
         server.add_sink("headset_hfp", 16000, 1);
         server.set_default_sink("headset_hfp");
     },
     "headset_hfp"},
    {"EveryOutputGoesAndOneComesBack",
     [](SoundServer& server) {
         server.remove_sink("ci_sink");
         server.remove_sink("headset");
         std::this_thread::sleep_for(1500ms);  // the page hears silence meanwhile
         server.add_sink("speakers", 44100, 2);
         server.set_default_sink("speakers");
     },
     "speakers"},
};

using FollowCase = std::tuple<SoundServer::Kind, OutputChange>;

class PulseFollowsTheOutput : public PulseCapture, public ::testing::WithParamInterface<FollowCase> {};

// The one stream lives through the change and carries a tone played to the default output after it,
// and never a sample of the microphone, which is the default input throughout.
TEST_P(PulseFollowsTheOutput, TheToneOfTheDefaultOutputArrivesAndNeverTheMicrophone) {
    const auto& [kind, change] = GetParam();
    constexpr std::uint64_t rate = 16000;
    SoundServer server(kind);
    ASSERT_TRUE(server.ready());
    testing::LogCapture::instance().take();

    Capture capture(rate);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture.collect([&] { return !capture.packets.empty(); })) << "no first packet";
    // The user acts while the page keeps reading.
    auto acting = std::async(std::launch::async, [&] {
        change.make(server);
        server.play_tone(1000, 0.5, 1.0);
    });
    ASSERT_TRUE(capture.collect([&] { return acting.wait_for(0ms) == std::future_status::ready; }, 20s));
    acting.get();
    const auto played = capture.packets.size();
    ASSERT_TRUE(capture.collect([&] { return capture.packets.size() >= played + 4; })) << "the stream stopped";
    ASSERT_TRUE(capture.close()) << capture.close().error().report();

    const auto samples = testing::samples_of(capture.bytes());
    EXPECT_LT(testing::peak_level_at(samples, rate, testing::MIC_FREQUENCY), 0.01) << "the microphone was heard";
    const auto tone = testing::measure_tone(samples, static_cast<double>(rate));
    EXPECT_GT(tone.samples, rate / 2) << "the tone after the change did not arrive";
    EXPECT_NEAR(tone.frequency, 1000, 10);

    // As much audio as time passed, with no gap over 1 s.
    const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    for (std::size_t i = 1; i < capture.arrivals.size(); ++i)
        EXPECT_LT(seconds(capture.arrivals[i] - capture.arrivals[i - 1]), 1.0) << "a gap before packet " << i;
    const double audio = static_cast<double>(samples.size()) / rate;
    const double passed = seconds(capture.arrivals.back() - started);
    EXPECT_GT(audio, 0.9 * passed - 0.3) << "audio " << audio << " s in " << passed << " s";
    EXPECT_LT(audio, 1.1 * passed + 0.1) << "audio " << audio << " s in " << passed << " s";

    std::vector<std::string> follows;
    for (const auto& message : testing::LogCapture::instance().messages("info"))
        if (message.starts_with("Capture follows the output ")) follows.push_back(message);
    if (*change.heard == '\0') {
        EXPECT_THAT(follows, ::testing::IsEmpty());
    } else {
        ASSERT_THAT(follows, ::testing::Not(::testing::IsEmpty()));
        EXPECT_LE(follows.size(), 3u) << ::testing::PrintToString(follows);  // a line per move, never per packet
        EXPECT_EQ(follows.back(), fmt::format("Capture follows the output {}", change.heard));
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, PulseFollowsTheOutput,
                         ::testing::Combine(::testing::Values(SoundServer::Kind::pulseaudio,
                                                              SoundServer::Kind::pipewire),
                                            ::testing::ValuesIn(OUTPUT_CHANGES)),
                         [](const auto& info) {
                             return fmt::format(
                                 "{}_{}",
                                 std::get<0>(info.param) == SoundServer::Kind::pulseaudio ? "PulseAudio" : "PipeWire",
                                 std::get<1>(info.param).name);
                         });

// The kit's microphone is real: whatever records the default input hears it.
class KitMicrophone : public PulseCapture, public ::testing::WithParamInterface<SoundServer::Kind> {};

TEST_P(KitMicrophone, HumsOnTheDefaultInput) {
    SoundServer server(GetParam());
    ASSERT_TRUE(server.ready());
    testing::ChildProcess parec({"parec", "--raw", "--device=@DEFAULT_SOURCE@", "--rate=16000", "--channels=1",
                                 "--format=s16le", "--latency-msec=20"});
    std::this_thread::sleep_for(700ms);
    parec.signal(SIGTERM);
    parec.wait(5s);
    const auto text = parec.stdout_text();
    const auto samples = testing::samples_of(std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_GT(samples.size(), 1600u) << parec.stderr_text();
    EXPECT_GT(testing::peak_level_at(samples, 16000, testing::MIC_FREQUENCY), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Servers, KitMicrophone,
                         ::testing::Values(SoundServer::Kind::pulseaudio, SoundServer::Kind::pipewire),
                         [](const auto& info) {
                             return info.param == SoundServer::Kind::pulseaudio ? "PulseAudio" : "PipeWire";
                         });

}  // namespace
}  // namespace zelvo::audio_capture
