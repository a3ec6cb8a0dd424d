#pragma once

// The body of one capture thread: gathers the platform's audio into packets of at least PACKET_DURATION.

#include <chrono>
#include <cstdint>

#include "audio_capture/capture_source.hpp"
#include "audio_capture/capture_thread.hpp"
#include "base/error.hpp"
#include "wake/packet_channel.hpp"

namespace zelvo::audio_capture {

// Packet threshold T in bytes: the frames of one PACKET_DURATION (the rate divided first, so any rate
// fits 64 bits), BYTES_PER_FRAME each.
constexpr std::uint64_t packet_threshold(std::uint64_t sample_rate) {
    constexpr std::uint64_t packets_per_second = std::chrono::seconds(1) / PACKET_DURATION;
    return sample_rate / packets_per_second * BYTES_PER_FRAME;
}

// Captures at `sample_rate` and sends packets until the channel closes (success) or a step fails.
Result<> capture_loop(std::uint64_t sample_rate, PacketSender& packets, CaptureSource& source);

// The routine a capture thread runs: a fresh source from `factory` driven by capture_loop.
CaptureRoutine make_capture_routine(CaptureSourceFactory factory);

}  // namespace zelvo::audio_capture
