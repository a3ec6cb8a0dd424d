#pragma once

// The capture source of this platform: PulseAudio's monitor of the default sink on Linux, WASAPI
// process loopback on Windows.

#include <memory>

#include "audio_capture/capture_source.hpp"

namespace zelvo::platform {

std::unique_ptr<audio_capture::CaptureSource> make_capture_source();

}  // namespace zelvo::platform
