#pragma once

// The capture of one program's process tree alone (the whole mix's source is make_capture_source).

#include <windows.h>

#include <memory>

#include "audio_capture/capture_source.hpp"

namespace zelvo::platform {

// Takes `process`, the tree's root opened with SYNCHRONIZE: its end ends the capture, and holding it
// keeps its id from going to another process meanwhile. A null `process` is a program already ended.
std::unique_ptr<audio_capture::CaptureSource> make_application_capture_source(DWORD program_root, HANDLE process);

}  // namespace zelvo::platform
