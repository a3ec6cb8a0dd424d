#pragma once

// One program of this user that has sound open, as a page may pick it, and what the platform offers
// for such programs. A platform without them leaves both operations empty.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_capture/capture_thread.hpp"
#include "base/error.hpp"

namespace zelvo::audio_capture {

struct Application {
    std::string id;    // opaque, random for each run of this program; the same for a program while both run
    std::string name;  // as the system names it
    bool playing = false;

    friend bool operator==(const Application&, const Application&) = default;
};

struct ApplicationAccess {
    using List = std::function<Result<std::vector<Application>>()>;
    using CaptureFor = std::function<Result<CaptureRoutine>(std::string_view id)>;

    // The programs with an audio stream open now, one entry each; may block (it asks the sound system).
    List list;
    // What a capture thread runs to record the program `id` names alone; an unknown or stale id fails.
    CaptureFor capture;

    bool available() const { return list && capture; }
};

}  // namespace zelvo::audio_capture
