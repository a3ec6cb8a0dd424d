#include "audio_capture/capture_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/log_sink.hpp"

namespace zelvo::audio_capture {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;

struct ScriptedRead {
    std::uint32_t frames = 0;
    PacketFlags flags{};
};

// A capture source that plays a script of reads, fills each frame with a running sample number and
// fails at the one operation named in `fail_at`. When the script runs out it calls `at_end` once
// and then reports no data.
class ScriptedSource final : public CaptureSource {
public:
    std::deque<ScriptedRead> script;
    std::string fail_at;
    std::function<void()> at_end;
    std::function<void()> on_read;  // after each platform read
    std::vector<std::string> calls;
    std::optional<std::uint32_t> initialized_rate;
    std::chrono::milliseconds last_wait_timeout{};
    std::deque<DataWait> waits;     // outcomes of the next waits; then ready
    std::function<void()> on_wait;  // in each wait
    std::vector<std::size_t> wake_hints;
    bool quiet = false;  // each wait lasts its whole time-out unless interrupted, as in a quiet spell

    Result<> prepare_thread() override { return step("prepare_thread"); }
    Result<> create_client() override { return step("create_client"); }
    Result<> initialize(std::uint32_t sample_rate) override {
        initialized_rate = sample_rate;
        return step("initialize");
    }
    Result<> attach_event() override { return step("attach_event"); }
    Result<> get_capture_service() override { return step("get_capture_service"); }
    Result<> start() override { return step("start"); }
    Result<std::uint32_t> next_packet_frames() override {
        if (auto r = step("next_packet_frames"); !r) return std::unexpected(r.error());
        if (script.empty()) {
            if (auto end = std::exchange(at_end, nullptr)) end();
            return 0;
        }
        return script.front().frames;
    }
    Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) override {
        if (auto r = step("read_packet"); !r) return std::unexpected(r.error());
        if (script.empty()) return PacketRead{};
        const auto read = script.front();
        script.pop_front();
        if (buffer.empty()) return PacketRead{};
        for (std::size_t i = 0; i + 1 < buffer.size(); i += 2, ++sample_) {
            buffer[i] = static_cast<std::uint8_t>(sample_ & 0xff);
            buffer[i + 1] = static_cast<std::uint8_t>(sample_ >> 8);
        }
        if (on_read) on_read();
        return PacketRead{read.frames, read.flags};
    }
    void wake_when_pending(std::size_t bytes) override { wake_hints.push_back(bytes); }
    Result<DataWait> wait_for_data(std::chrono::milliseconds timeout) override {
        last_wait_timeout = timeout;
        if (auto r = step("wait_for_data"); !r) return std::unexpected(r.error());
        if (on_wait) on_wait();
        if (quiet) {
            std::unique_lock lock(interrupt_mutex_);
            return interrupted_.wait_for(lock, timeout, [&] { return interrupts_ > 0; }) ? DataWait::ready
                                                                                         : DataWait::timed_out;
        }
        if (waits.empty()) return DataWait::ready;
        const auto outcome = waits.front();
        waits.pop_front();
        return outcome;
    }
    // From the receiver's thread: counted apart from `calls`, which only the capture thread writes.
    void interrupt() override {
        std::lock_guard lock(interrupt_mutex_);
        ++interrupts_;
        interrupted_.notify_all();
    }
    Result<> stop() override { return step("stop"); }
    void release() override { calls.push_back("release"); }

    int count(const std::string& call) const { return static_cast<int>(std::ranges::count(calls, call)); }
    int interrupts() const {
        std::lock_guard lock(interrupt_mutex_);
        return interrupts_;
    }

private:
    Result<> step(const std::string& name) {
        calls.push_back(name);
        if (name == fail_at) return fail(name + " went wrong");
        return {};
    }
    std::uint16_t sample_ = 0;
    mutable std::mutex interrupt_mutex_;
    std::condition_variable interrupted_;
    int interrupts_ = 0;
};

std::vector<ScriptedRead> reads(std::initializer_list<std::uint32_t> frames, std::size_t repeat = 1) {
    std::vector<ScriptedRead> out;
    for (std::size_t i = 0; i < repeat; ++i)
        for (auto f : frames) out.push_back({f});
    return out;
}

// Runs the loop over the script on the calling thread; once the script is done the receiver takes
// what was sent and goes away, which is the connection closing.
struct Run {
    Result<> result;
    std::vector<Packet> packets;
    std::vector<testing::Record> log;
};

Run run_script(std::uint64_t rate, ScriptedSource& source, std::size_t capacity = 1000) {
    LogCapture::instance().take();
    auto [sender, receiver] = make_packet_channel(capacity);
    std::optional<PacketReceiver> rx(std::move(receiver));
    Run run{{}, {}, {}};
    if (!source.at_end)
        source.at_end = [&] {
            while (auto p = rx->try_receive()) run.packets.push_back(std::move(*p));
            rx.reset();
        };
    run.result = capture_loop(rate, sender, source);
    if (rx)
        while (auto p = rx->try_receive()) run.packets.push_back(std::move(*p));
    run.log = LogCapture::instance().take();
    return run;
}

std::vector<std::size_t> sizes(const std::vector<Packet>& packets) {
    std::vector<std::size_t> out;
    for (const auto& p : packets) out.push_back(p.size());
    return out;
}

std::vector<std::string> messages(const std::vector<testing::Record>& log, const std::string& level) {
    std::vector<std::string> out;
    for (const auto& r : log)
        if (r.level == level) out.push_back(r.message);
    return out;
}

TEST(PacketThreshold, IsATenthOfASecondOfTwoByteFrames) {
    EXPECT_EQ(packet_threshold(48000), 9600u);
    EXPECT_EQ(packet_threshold(44100), 8820u);
    EXPECT_EQ(packet_threshold(22050), 4410u);
    EXPECT_EQ(packet_threshold(16000), 3200u);
    EXPECT_EQ(packet_threshold(11025), 2204u);
    EXPECT_EQ(packet_threshold(9), 0u);
    EXPECT_EQ(packet_threshold(0xFFFF'FFFF'FFFF'FFFFull), 0xFFFF'FFFF'FFFF'FFFFull / 10 * 2);
}

struct GatherCase {
    std::string name;
    std::uint64_t rate;
    std::vector<ScriptedRead> script;
    std::vector<std::size_t> packet_sizes;
};

class Gathering : public ::testing::TestWithParam<GatherCase> {};

TEST_P(Gathering, SendsEverythingGatheredOnceThePacketReachesTheThreshold) {
    ScriptedSource source;
    source.script.assign(GetParam().script.begin(), GetParam().script.end());
    const auto run = run_script(GetParam().rate, source);

    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(sizes(run.packets), ElementsAreArray(GetParam().packet_sizes));
    // The bytes arrive in order and unaltered: consecutive sample numbers across packets.
    std::uint16_t expected = 0;
    for (const auto& packet : run.packets)
        for (std::size_t i = 0; i < packet.size(); i += 2, ++expected)
            ASSERT_EQ(packet[i] | (packet[i + 1] << 8), expected);
    EXPECT_EQ(source.initialized_rate, GetParam().rate);
    EXPECT_THAT(messages(run.log, "warning"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    CaptureLoop, Gathering,
    ::testing::Values(
        // 480-frame reads at 48000 Hz: every tenth cycle sends exactly 9600 bytes; the rest is dropped at the close.
        GatherCase{"TenReadsMakeAPacketAt48000", 48000, reads({480}, 35), {9600, 9600, 9600}},
        // T = 2204 is no multiple of 960: the packet overshoots by less than one read.
        GatherCase{"OvershootBelowOneReadAt11025", 11025, reads({480}, 7), {2880, 2880}},
        GatherCase{"ZeroFrameReadsAddNothing", 16000, reads({0, 800, 0, 0, 800, 0, 100}), {3200}},
        // T = 0 below 10 Hz: every cycle sends, even an empty packet.
        GatherCase{"EveryCycleSendsBelow10Hz", 9, reads({0, 2, 0}), {0, 4, 0}},
        GatherCase{"UnevenReadsAt44100", 44100, reads({441, 1000, 3000, 4410, 1}), {8882, 8820}}),
    [](const auto& info) { return info.param.name; });

TEST(CaptureLoop, StartsInOrderAndStopsInOrderWhenTheChannelCloses) {
    ScriptedSource source;
    source.script.assign({{480}, {480}});
    const auto run = run_script(48000, source);

    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(run.packets, IsEmpty());  // the partial packet is dropped
    EXPECT_THAT(source.calls,
                ElementsAre("prepare_thread", "create_client", "initialize", "attach_event", "get_capture_service",
                            "start", "next_packet_frames", "read_packet", "wait_for_data", "next_packet_frames",
                            "read_packet", "wait_for_data", "next_packet_frames", "read_packet", "stop", "release"));
    EXPECT_EQ(source.last_wait_timeout, 10000ms);
    EXPECT_THAT(messages(run.log, "info"),
                ElementsAre("Audio capture started (sample rate: 48000 Hz)",
                            "Channel is closed, stopping audio capture", "Audio capture stopped"));
    for (const auto& record : run.log) EXPECT_EQ(record.target, "zelvo_murek::audio_capture");
}

TEST(CaptureLoop, WarnsOnceForARunOfDiscontinuousBuffers) {
    ScriptedSource source;
    source.script.assign({{10, {.data_discontinuity = true}},
                          {10, {.data_discontinuity = true}},
                          {0},  // no buffer: the run goes on
                          {10, {.data_discontinuity = true, .timestamp_error = true}},
                          {10},
                          {10, {.data_discontinuity = true}}});
    const auto run = run_script(9, source);

    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(messages(run.log, "warning"),
                ElementsAre("Received buffer with data discontinuity", "Received buffer with timestamp error",
                            "Received buffer with data discontinuity"));
    EXPECT_THAT(sizes(run.packets), ElementsAre(20, 20, 0, 20, 20, 20));  // every buffer is forwarded
}

TEST(CaptureLoop, WarnsForEachFlagAndOnceForARunOfSilentBuffersWhichArriveAsZeros) {
    ScriptedSource source;
    source.script.assign({{10, {.silent = true}},
                          {10, {.silent = true, .data_discontinuity = true, .timestamp_error = true}},
                          {0},  // no buffer: the silent run goes on
                          {10, {.silent = true}},
                          {10, {.data_discontinuity = true}},
                          {10, {.silent = true, .timestamp_error = true}},
                          {10, {.silent = true}}});
    const auto run = run_script(9, source);  // T = 0: each read is its own packet

    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(messages(run.log, "warning"),
                ElementsAre("Received buffer with silent data", "Received buffer with data discontinuity",
                            "Received buffer with timestamp error", "Received buffer with data discontinuity",
                            "Received buffer with silent data", "Received buffer with timestamp error"));
    EXPECT_THAT(sizes(run.packets), ElementsAre(20, 20, 0, 20, 20, 20, 20));
    // A silent buffer's bytes are undefined: it arrives as zeros; the others arrive as delivered.
    for (const std::size_t silent : {0, 1, 3, 5, 6})
        EXPECT_THAT(run.packets[silent], ::testing::Each(0)) << "packet " << silent;
    EXPECT_EQ(run.packets[4][0], 30);  // sample number 30: the fourth buffer of ten frames
}

// A quiet spell (no data-ready signal for the whole wait) is no failure: the capture waits again.
TEST(CaptureLoop, ATimedOutWaitIsFollowedByTheNextCycleAndTheStreamGoesOn) {
    ScriptedSource source;
    source.script.assign({{480}, {0}, {480}, {0}, {480}, {480}});
    source.waits.assign({DataWait::ready, DataWait::timed_out, DataWait::timed_out, DataWait::timed_out});
    const auto run = run_script(4800, source);  // T = 960: each read of 480 frames is a packet

    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(sizes(run.packets), ElementsAre(960, 960, 960, 960));
    EXPECT_EQ(run.packets[3][958] | (run.packets[3][959] << 8), 4 * 480 - 1);  // nothing lost
    EXPECT_THAT(messages(run.log, "error"), IsEmpty());
    EXPECT_THAT(messages(run.log, "warning"), IsEmpty());
}

TEST(CaptureLoop, ATimedOutWaitAfterTheChannelClosedStopsInOrder) {
    ScriptedSource source;
    source.script.assign({{480}});
    source.at_end = [] {};
    auto [sender, receiver] = make_packet_channel(8);
    std::optional<PacketReceiver> rx(std::move(receiver));
    // The connection goes during a quiet spell: the wait ends by its time-out, not by data.
    source.on_wait = [&] {
        if (source.count("wait_for_data") == 2) rx.reset();
    };
    source.waits.assign({DataWait::timed_out, DataWait::timed_out, DataWait::timed_out});
    LogCapture::instance().take();

    const auto result = capture_loop(48000, sender, source);

    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(source.count("wait_for_data"), 2);
    const std::vector<std::string> last_calls(source.calls.end() - 5, source.calls.end());
    EXPECT_THAT(last_calls, ElementsAre("wait_for_data", "next_packet_frames", "read_packet", "stop", "release"));
    EXPECT_THAT(LogCapture::instance().messages("info"),
                ElementsAre("Audio capture started (sample rate: 48000 Hz)",
                            "Channel is closed, stopping audio capture", "Audio capture stopped"));
    EXPECT_THAT(LogCapture::instance().messages("error"), IsEmpty());
}

// Before each wait the source learns how much the packet still lacks, so it need not wake for less.
TEST(CaptureLoop, TellsTheSourceBeforeEachWaitHowManyBytesThePacketStillLacks) {
    ScriptedSource source;
    source.script.assign({{1000}, {2000}, {3000}, {0}, {1800}});
    const auto run = run_script(48000, source);  // T = 9600

    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(source.wake_hints, ElementsAre(7600, 3600, 9600, 9600, 6000));
}

TEST(CaptureLoop, TellsTheSourceToWakeForAnyDataBelow10Hz) {
    ScriptedSource source;
    source.script.assign({{1}, {0}});
    const auto run = run_script(9, source);
    ASSERT_TRUE(run.result) << run.result.error().report();
    EXPECT_THAT(source.wake_hints, ElementsAre(0, 0));
}

TEST(CaptureLoop, ASendBlockedOnAFullChannelFailsWhenTheReceiverGoes) {
    ScriptedSource source;
    source.script.assign({{4}, {4}, {4}});
    std::promise<void> second_read;
    int read_count = 0;
    source.on_read = [&] {
        if (++read_count == 2) second_read.set_value();
    };
    source.at_end = [] {};
    auto [sender, receiver] = make_packet_channel(1);
    std::optional<PacketReceiver> rx(std::move(receiver));
    LogCapture::instance().take();

    auto capture = std::async(std::launch::async, [&, &sender = sender] { return capture_loop(9, sender, source); });
    second_read.get_future().wait();
    EXPECT_EQ(capture.wait_for(200ms), std::future_status::timeout);  // blocked: one packet queued, one waiting
    rx.reset();
    const auto result = capture.get();

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), "Failed to send audio to channel\n\nCaused by:\n    channel closed");
    EXPECT_EQ(source.count("stop"), 0);
    EXPECT_EQ(source.count("release"), 1);
    EXPECT_THAT(LogCapture::instance().messages("info"), ElementsAre("Audio capture started (sample rate: 9 Hz)"));
}

// A connection that ends during a quiet spell ends its capture at once, not at the end of the wait.
TEST(CaptureLoop, TheReceiverGoingInterruptsAQuietWaitAndTheLoopStopsInOrder) {
    ScriptedSource source;
    source.script.assign({{480}});
    source.at_end = [] {};
    source.quiet = true;
    std::promise<void> waiting;
    source.on_wait = [&] {
        if (source.count("wait_for_data") == 1) waiting.set_value();
    };
    auto [sender, receiver] = make_packet_channel(8);
    std::optional<PacketReceiver> rx(std::move(receiver));
    LogCapture::instance().take();

    auto capture =
        std::async(std::launch::async, [&, &sender = sender] { return capture_loop(48000, sender, source); });
    waiting.get_future().wait();
    rx.reset();
    // Far less than the wait's 10 s: only the interrupt can have ended it.
    ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
    const auto result = capture.get();

    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(source.interrupts(), 1);
    const std::vector<std::string> last_calls(source.calls.end() - 5, source.calls.end());
    EXPECT_THAT(last_calls, ElementsAre("wait_for_data", "next_packet_frames", "read_packet", "stop", "release"));
    EXPECT_THAT(LogCapture::instance().messages("info"),
                ElementsAre("Audio capture started (sample rate: 48000 Hz)",
                            "Channel is closed, stopping audio capture", "Audio capture stopped"));
}

// The source is interrupted only between its start and its release: a receiver that went before the
// stream started is seen by the first look at the channel, and one that goes after the loop has
// returned reaches no source.
TEST(CaptureLoop, InterruptsTheSourceOnlyWhileItsStreamRuns) {
    struct Case {
        const char* name;
        const char* fail_at;
        bool receiver_gone_first;
        int interrupts;
    };
    for (const auto& c : {Case{"closed before the start", "", true, 1}, Case{"failed set-up", "start", false, 0},
                          Case{"failed wait", "wait_for_data", false, 0}}) {
        SCOPED_TRACE(c.name);
        ScriptedSource source;
        source.script.assign({{480}, {480}});
        source.fail_at = c.fail_at;
        source.at_end = [] {};
        auto [sender, receiver] = make_packet_channel(8);
        std::optional<PacketReceiver> rx(std::move(receiver));
        if (c.receiver_gone_first) rx.reset();

        const auto result = capture_loop(48000, sender, source);
        rx.reset();

        EXPECT_EQ(result.has_value(), c.receiver_gone_first);
        EXPECT_EQ(source.interrupts(), c.interrupts);
        if (c.receiver_gone_first) {
            EXPECT_EQ(source.count("wait_for_data"), 0);
        }
    }
}

struct FailureCase {
    std::string operation;
    std::string report;
    bool released;
};

class StepFailure : public ::testing::TestWithParam<FailureCase> {};

// The one error shape for platform steps: the context, a blank line, "Caused by:", a tab, the platform's text.
std::string single(const std::string& context, const std::string& operation) {
    return context + "\n\nCaused by:\n\t" + operation + " went wrong";
}

TEST_P(StepFailure, EndsTheCaptureWithTheStepsContextAndReleasesWhatWasCreated) {
    ScriptedSource source;
    source.script.assign({{480}});
    source.fail_at = GetParam().operation;
    const auto run = run_script(48000, source);

    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().report(), GetParam().report);
    EXPECT_EQ(source.count("release"), GetParam().released ? 1 : 0);
    EXPECT_EQ(source.count("stop"), GetParam().operation == "stop" ? 1 : 0);  // a failure never stops the stream
    EXPECT_THAT(messages(run.log, "error"), IsEmpty());                       // the thread body logs it, not the loop
}

INSTANTIATE_TEST_SUITE_P(
    CaptureLoop, StepFailure,
    ::testing::Values(
        FailureCase{"prepare_thread", "Failed to initialize STA\n\nCaused by:\n    prepare_thread went wrong", false},
        FailureCase{"create_client", single("Failed to create audio client", "create_client"), false},
        FailureCase{"initialize", single("Failed to initialize audio client", "initialize"), true},
        FailureCase{"attach_event", single("Failed to get event handle", "attach_event"), true},
        FailureCase{"get_capture_service", single("Failed to get audio capture client", "get_capture_service"), true},
        FailureCase{"start", single("Failed to start audio stream", "start"), true},
        FailureCase{"next_packet_frames", single("Failed to get next number of frames", "next_packet_frames"), true},
        FailureCase{"read_packet", single("Failed to read from device", "read_packet"), true},
        FailureCase{"wait_for_data", single("Timed out waiting for audio data from WASAPI", "wait_for_data"), true},
        FailureCase{"stop", single("Failed to stop audio stream", "stop"), true}),
    [](const auto& info) { return info.param.operation; });

// Rates whose rate or byte rate needs more than 32 bits are refused as the initialise step, before the
// gather buffer is reserved (a reservation of T bytes for such a rate would abort the process).
TEST(CaptureLoop, ARateBeyond32BitsFailsAsTheInitialiseStepWithoutReserving) {
    for (const std::uint64_t rate : {0x8000'0000ull, 0xFFFF'FFFFull, 0x1'0000'0000ull, 0xFFFF'FFFF'FFFF'FFFFull}) {
        ScriptedSource source;
        const auto run = run_script(rate, source);
        ASSERT_FALSE(run.result) << rate;
        EXPECT_EQ(
            run.result.error().report(),
            fmt::format("Failed to initialize audio client\n\nCaused by:\n\tsample rate {} Hz is out of range", rate));
        EXPECT_EQ(source.initialized_rate, std::nullopt);
        EXPECT_THAT(source.calls, ElementsAre("prepare_thread", "create_client", "release"));
    }
}

TEST(CaptureRoutine, RunsCaptureLoopOnAFreshSourceFromTheFactory) {
    int made = 0;
    auto routine = make_capture_routine([&]() -> std::unique_ptr<CaptureSource> {
        ++made;
        auto source = std::make_unique<ScriptedSource>();
        source->fail_at = "create_client";
        return source;
    });
    auto [sender, receiver] = make_packet_channel(1);
    const auto result = routine(48000, sender);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), single("Failed to create audio client", "create_client"));
    EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace zelvo::audio_capture
