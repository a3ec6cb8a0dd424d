#pragma once

// Reads the client's first message, the AudioCaptureConfig JSON, strictly: the object form
// {"type":"loopback","sample_rate":N} (members in any order, others ignored) or the array form
// ["loopback",N], each member exactly once, the rate a non-negative integer that fits 64 bits,
// and nothing but whitespace after the value.

#include <string_view>

#include "audio_capture/audio_capture_config.hpp"
#include "base/error.hpp"

namespace zelvo::web_server {

// On failure the error is the reader's description of the fault ("missing field `type`", ...);
// faults found in the text itself end with " at line {} column {}". The client's values inside it
// are cut and escaped for the log (log_text).
Result<audio_capture::AudioCaptureConfig> read_audio_capture_config(std::string_view text);

}  // namespace zelvo::web_server
