#pragma once

#include <cstdint>

namespace zelvo::audio_capture {

// The client's capture request; its one variant, "loopback", asks for the system mix.
struct AudioCaptureConfig {
    std::uint64_t sample_rate = 0;  // frames per second, passed on unchecked

    friend bool operator==(const AudioCaptureConfig&, const AudioCaptureConfig&) = default;
};

}  // namespace zelvo::audio_capture
