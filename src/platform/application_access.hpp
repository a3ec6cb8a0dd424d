#pragma once

// One program's sound on this platform: the list of programs that have sound open, and a capture of
// one of them. Empty operations where the platform has neither yet.

#include "audio_capture/application.hpp"

namespace zelvo::platform {

audio_capture::ApplicationAccess make_application_access();

}  // namespace zelvo::platform
