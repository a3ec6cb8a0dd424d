#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::audio_capture {

// The client's capture request: "loopback" asks for the system mix, "application" for one program's sound.
struct AudioCaptureConfig {
    std::uint64_t sample_rate = 0;           // frames per second, passed on unchecked
    std::optional<std::string> application;  // "application": the program's id from the list

    friend bool operator==(const AudioCaptureConfig&, const AudioCaptureConfig&) = default;
};

}  // namespace zelvo::audio_capture
