#pragma once

// One program's sound on Linux: a record stream on each of its sink inputs alone
// (pa_stream_set_monitor_stream), mixed in the program at the clock's pace.

#include <memory>

#include "audio_capture/capture_source.hpp"
#include "platform/linux/process_tree.hpp"

namespace zelvo::platform {

std::unique_ptr<audio_capture::CaptureSource> make_application_capture_source(ProgramRoot program);

}  // namespace zelvo::platform
