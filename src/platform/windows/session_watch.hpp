#pragma once

// The program's Windows session: whether the program may run in it at all, and streams that only
// run while the session is at its screen. Endpoint loopback carries the mix of every session, and
// nothing promises that process loopback keeps to one, so an account switched away from must not
// go on streaming what the next user plays.

#include <windows.h>

#include <optional>
#include <string>

#include "audio_capture/capture_source.hpp"
#include "audio_capture/capture_thread.hpp"

namespace zelvo::platform::win {

// Why the program must not run in this process's session or account (session 0, LocalSystem), or nothing.
std::optional<std::string> refusal_to_run();

// Has `window` told of this session's changes (WM_WTSSESSION_CHANGE), until unwatch_session. Where
// the session services are not up yet, the registration waits for them off the main thread.
void watch_session(HWND window);
void unwatch_session(HWND window);

// A WM_WTSSESSION_CHANGE the watched window received: this session gone from its screen ends every
// stream and refuses new ones until it is back. Main thread.
void session_changed(WPARAM code, LPARAM session);

// What a streaming connection's capture thread runs: the capture of `factory`'s sources, refused
// before it starts while the session is away from its screen, and ended when the session goes.
audio_capture::CaptureRoutine capture_in_this_session(audio_capture::CaptureSourceFactory factory);

}  // namespace zelvo::platform::win
