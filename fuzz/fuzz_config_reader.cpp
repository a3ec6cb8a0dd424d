// The client's first message, AudioCaptureConfig: any text gets a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web_server/audio_capture_config_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = zelvo::web_server::read_audio_capture_config(text);
    // A refusal always says why.
    if (!config && config.error().message().empty()) std::abort();
    return 0;
}
