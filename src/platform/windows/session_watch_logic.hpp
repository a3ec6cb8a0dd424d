#pragma once

// The program and the Windows session it runs in: the decisions, apart from the system calls that
// feed them, so that they can be tested under Wine.

#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::platform::win_session {

// What a session change means for this program's streams.
enum class Change {
    none,  // another session's, or one that leaves the user at the screen (lock, unlock)
    away,  // this session was disconnected (a fast user switch, a closed remote desktop) or logs off
    back,  // this session is connected to a screen again
};

// A WM_WTSSESSION_CHANGE: its wParam (WTS_CONSOLE_CONNECT, ...), the session it names (lParam) and
// the program's own session.
Change session_change(std::uint32_t code, std::uint32_t session, std::uint32_t own_session);

// Why the program must not run where it was started, or nothing: session 0 and LocalSystem have no
// signed-in user's desktop, tray or audio, and there it would hold the service's port for every user.
std::optional<std::string> refusal_to_run(std::uint32_t session, bool local_system);

// Why a new stream must not start, or nothing. `reported_away`: the last change of this session
// was `away`; `connect_state`: the session's WTS_CONNECTSTATE_CLASS where the system answered.
// Streams run only while neither says the session is away from its screen.
std::optional<std::string> stream_refusal(bool reported_away, std::optional<int> connect_state);

}  // namespace zelvo::platform::win_session
