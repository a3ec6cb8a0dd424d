#pragma once

// The platform operations one capture thread uses, in the order of their first use. Every object
// is created, used and released on the capture thread. A failure carries the platform's own
// description; the capture loop adds the step's context line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error.hpp"

namespace zelvo::audio_capture {

// What every source delivers: mono, signed 16-bit little-endian, so one frame is one sample of 2 bytes.
inline constexpr std::uint32_t BYTES_PER_FRAME = 2;

// A packet to the client holds at least this much audio.
inline constexpr std::chrono::milliseconds PACKET_DURATION{100};

struct PacketFlags {
    bool silent = false;
    bool data_discontinuity = false;
    bool timestamp_error = false;
};

struct PacketRead {
    std::uint32_t frames = 0;
    PacketFlags flags;
};

enum class DataWait { ready, timed_out };

class CaptureSource {
public:
    virtual ~CaptureSource() = default;

    virtual Result<> prepare_thread() = 0;
    virtual Result<> create_client() = 0;
    // Mono, signed 16-bit little-endian, `sample_rate` frames per second.
    virtual Result<> initialize(std::uint32_t sample_rate) = 0;
    virtual Result<> attach_event() = 0;
    virtual Result<> get_capture_service() = 0;
    virtual Result<> start() = 0;
    // Frames in the next platform packet; 0 when none is pending.
    virtual Result<std::uint32_t> next_packet_frames() = 0;
    // Reads one platform packet into `buffer` (BYTES_PER_FRAME a frame). An empty buffer reads nothing.
    virtual Result<PacketRead> read_packet(std::span<std::uint8_t> buffer) = 0;
    // A hint before each wait: the loop has no use for fewer than `bytes` pending bytes (0: any), so
    // a source that can tell may sleep until that much is pending. A failure must still wake it.
    virtual void wake_when_pending(std::size_t bytes) { (void)bytes; }
    // Returns once data is ready (at once while some is pending), or timed_out after `timeout`.
    virtual Result<DataWait> wait_for_data(std::chrono::milliseconds timeout) = 0;
    // The one call another thread may make, at any time until release: the pending or the next
    // wait_for_data returns at once, so the loop sees that its stream has ended.
    virtual void interrupt() = 0;
    virtual Result<> stop() = 0;
    // Releases the capture interface, then the client.
    virtual void release() = 0;
};

// Called on the capture thread, so it may also set that thread up (its name).
using CaptureSourceFactory = std::function<std::unique_ptr<CaptureSource>()>;

}  // namespace zelvo::audio_capture
