#pragma once

// The body of one capture thread: gathers the platform's audio into packets of at least 100 ms.

#include <cstdint>

#include "app/error.hpp"
#include "audio_capture/capture_source.hpp"
#include "audio_capture/capture_thread.hpp"
#include "audio_capture/packet_channel.hpp"

namespace zelvo::audio_capture {

// Packet threshold T in bytes: (rate / 10) frames of 2 bytes, computed in 64 bits.
constexpr std::uint64_t packet_threshold(std::uint64_t sample_rate) { return sample_rate / 10 * 2; }

// Captures at `sample_rate` and sends packets until the channel closes (success) or a step fails.
Result<> capture_loop(std::uint64_t sample_rate, PacketSender& packets, CaptureSource& source);

// The routine a capture thread runs: a fresh source from `factory` driven by capture_loop.
CaptureRoutine make_capture_routine(CaptureSourceFactory factory);

}  // namespace zelvo::audio_capture
