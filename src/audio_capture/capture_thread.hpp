#pragma once

// One capture thread per streaming connection.

#include <cstdint>
#include <functional>
#include <memory>

#include "audio_capture/audio_capture_config.hpp"
#include "base/error.hpp"
#include "wake/packet_channel.hpp"

namespace zelvo::audio_capture {

// The name every capture thread gets (the routine's source factory sets it, on that thread).
inline constexpr const char* CAPTURE_THREAD_NAME = "audio-capture";

// What a capture thread runs: gathers audio at the rate and sends packets until the channel closes
// or a step fails (capture_loop with a platform source in the program; scripted routines in tests).
using CaptureRoutine = std::function<Result<>(std::uint64_t sample_rate, PacketSender& packets)>;

// The handle to one capture thread; dropping it detaches the thread, which is never joined.
class CaptureHandle {
public:
    bool is_finished() const;

    struct State;
    explicit CaptureHandle(std::shared_ptr<const State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<const State> state_;
};

// Starts a thread running `routine` with the rate and the sender (the routine names the thread); fails
// with "Failed to spawn audio capture thread" when the thread cannot be created.
Result<CaptureHandle> start_capture(const AudioCaptureConfig& config, PacketSender packets, CaptureRoutine routine);

}  // namespace zelvo::audio_capture
