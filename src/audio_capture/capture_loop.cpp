#include "audio_capture/capture_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/logging.hpp"

namespace zelvo::audio_capture {

namespace {

// A quiet spell waits this long at a time before the loop looks at the channel again.
constexpr std::uint32_t EVENT_WAIT_TIMEOUT_MS = 10000;

// A platform failure as one message (not a chain), so the log shows the platform's text verbatim.
Error single_message(std::string_view context, const Error& platform) {
    return Error(fmt::format("{}\n\nCaused by:\n\t{}", context, platform.report()));
}

// Releases the capture interface and the client on every way out once the client exists.
class ReleaseAtEnd {
public:
    explicit ReleaseAtEnd(CaptureSource& source) : source_(source) {}
    ~ReleaseAtEnd() { source_.release(); }
    ReleaseAtEnd(const ReleaseAtEnd&) = delete;
    ReleaseAtEnd& operator=(const ReleaseAtEnd&) = delete;

private:
    CaptureSource& source_;
};

// While it lives, the receiver's going interrupts the source's wait: the thread ends with its
// connection instead of at the next data-ready signal, which a quiet or slow stream may not send for long.
class InterruptWhenClosed {
public:
    InterruptWhenClosed(PacketSender& packets, CaptureSource& source) : packets_(packets) {
        packets_.set_close_wake([&source] { source.interrupt(); });
    }
    ~InterruptWhenClosed() { packets_.clear_close_wake(); }
    InterruptWhenClosed(const InterruptWhenClosed&) = delete;
    InterruptWhenClosed& operator=(const InterruptWhenClosed&) = delete;

private:
    PacketSender& packets_;
};

// The platform takes the rate and the byte rate as 32-bit values.
Result<> check_rate_fits(std::uint64_t sample_rate) {
    if (sample_rate > std::numeric_limits<std::uint32_t>::max() / BYTES_PER_FRAME)
        return fail(fmt::format("sample rate {} Hz is out of range", sample_rate));
    return {};
}

Result<> reserve_gather_buffer(std::vector<std::uint8_t>& gather, std::uint64_t threshold) {
    if (threshold == 0) return {};
    try {
        gather.reserve(threshold);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("cannot reserve {} bytes for the packet buffer", threshold));
    } catch (const std::length_error&) {
        return fail(fmt::format("cannot reserve {} bytes for the packet buffer", threshold));
    }
    return {};
}

// Flags that come as runs of buffers (a glitch on a loaded machine flags every buffer until it ends).
struct FlagRuns {
    bool silent = false;
    bool discontinuous = false;
};

// One warning per flag; a run of silent or of discontinuous buffers is announced once, at its start.
void log_flags(const PacketFlags& flags, FlagRuns& runs) {
    if (flags.silent && !runs.silent) ZLOG_WARN(audio_capture, "Received buffer with silent data");
    runs.silent = flags.silent;
    if (flags.data_discontinuity && !runs.discontinuous)
        ZLOG_WARN(audio_capture, "Received buffer with data discontinuity");
    runs.discontinuous = flags.data_discontinuity;
    if (flags.timestamp_error) ZLOG_WARN(audio_capture, "Received buffer with timestamp error");
}

}  // namespace

Result<> capture_loop(std::uint64_t sample_rate, PacketSender& packets, CaptureSource& source) {
    if (auto prepared = source.prepare_thread(); !prepared)
        return fail("Failed to initialize STA", std::move(prepared.error()));

    const std::uint64_t threshold = packet_threshold(sample_rate);

    if (auto created = source.create_client(); !created)
        return std::unexpected(single_message("Failed to create audio client", created.error()));
    const ReleaseAtEnd release_at_end(source);

    // An unusable rate fails as the platform would refuse it, before anything is reserved.
    std::vector<std::uint8_t> gather;
    if (auto fits = check_rate_fits(sample_rate); !fits)
        return std::unexpected(single_message("Failed to initialize audio client", fits.error()));
    if (auto reserved = reserve_gather_buffer(gather, threshold); !reserved)
        return std::unexpected(single_message("Failed to initialize audio client", reserved.error()));

    if (auto r = source.initialize(static_cast<std::uint32_t>(sample_rate)); !r)
        return std::unexpected(single_message("Failed to initialize audio client", r.error()));
    if (auto r = source.attach_event(); !r)
        return std::unexpected(single_message("Failed to get event handle", r.error()));
    if (auto r = source.get_capture_service(); !r)
        return std::unexpected(single_message("Failed to get audio capture client", r.error()));
    if (auto r = source.start(); !r) return std::unexpected(single_message("Failed to start audio stream", r.error()));

    ZLOG_INFO(audio_capture, "Audio capture started (sample rate: {} Hz)", sample_rate);
    const InterruptWhenClosed interrupt_when_closed(packets, source);  // gone before the source is released

    FlagRuns flag_runs;
    for (;;) {
        const auto frames = source.next_packet_frames();
        if (!frames) return std::unexpected(single_message("Failed to get next number of frames", frames.error()));

        // The platform reads straight into the gather buffer's tail: no buffer of its own per cycle,
        // and the gather buffer keeps the largest capacity it ever needed.
        const std::size_t gathered = gather.size();
        const std::size_t read_size = std::size_t{*frames} * BYTES_PER_FRAME;
        gather.resize(gathered + read_size);
        const std::span<std::uint8_t> read_buffer(gather.data() + gathered, read_size);
        const auto read = source.read_packet(read_buffer);
        if (!read) return std::unexpected(single_message("Failed to read from device", read.error()));
        // A zero-frame cycle reads no buffer, so it neither starts nor ends a run.
        if (!read_buffer.empty()) log_flags(read->flags, flag_runs);

        const auto read_bytes = std::min<std::size_t>(std::size_t{read->frames} * BYTES_PER_FRAME, read_size);
        // The bytes of a buffer flagged silent are undefined: the client hears silence instead.
        if (read->flags.silent) std::fill_n(read_buffer.begin(), read_bytes, std::uint8_t{0});
        gather.resize(gathered + read_bytes);

        if (packets.is_closed()) {
            ZLOG_INFO(audio_capture, "Channel is closed, stopping audio capture");
            if (auto stopped = source.stop(); !stopped)
                return std::unexpected(single_message("Failed to stop audio stream", stopped.error()));
            ZLOG_INFO(audio_capture, "Audio capture stopped");
            return {};  // the guard releases the capture interface and the client
        }

        if (gather.size() >= threshold) {
            Packet packet(gather.begin(), gather.end());
            gather.clear();
            if (auto sent = packets.send(std::move(packet)); !sent)
                return fail("Failed to send audio to channel", std::move(sent.error()));
        }

        // A quiet spell (nothing playing, a suspended sink) is no failure: a time-out runs the next
        // cycle, which looks at the channel and waits again.
        source.wake_when_pending(
            static_cast<std::size_t>(threshold - std::min<std::uint64_t>(threshold, gather.size())));
        if (auto waited = source.wait_for_data(std::chrono::milliseconds(EVENT_WAIT_TIMEOUT_MS)); !waited)
            return std::unexpected(single_message("Timed out waiting for audio data from WASAPI", waited.error()));
    }
}

CaptureRoutine make_capture_routine(CaptureSourceFactory factory) {
    return [factory = std::move(factory)](std::uint64_t sample_rate, PacketSender& packets) -> Result<> {
        auto source = factory();
        return capture_loop(sample_rate, packets, *source);
    };
}

}  // namespace zelvo::audio_capture
