#include "platform/windows/session_watch_logic.hpp"

#include <windows.h>
#include <wtsapi32.h>

#include <fmt/format.h>

namespace zelvo::platform::win_session {

Change session_change(std::uint32_t code, std::uint32_t session, std::uint32_t own_session) {
    if (session != own_session) return Change::none;
    switch (code) {
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
    case WTS_SESSION_LOGOFF: return Change::away;
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT: return Change::back;
    default: return Change::none;
    }
}

std::optional<std::string> refusal_to_run(std::uint32_t session, bool local_system) {
    constexpr auto WHY = "it serves a signed-in user's browser and starts at each user's sign-in";
    if (local_system) return fmt::format("Not running as LocalSystem: {}", WHY);
    if (session == 0) return fmt::format("Not running in session 0, which has no user's desktop or audio: {}", WHY);
    return std::nullopt;
}

std::optional<std::string> stream_refusal(bool reported_away, std::optional<int> connect_state) {
    if (reported_away) return "this Windows session is disconnected from its screen";
    if (connect_state && *connect_state != WTSActive)
        return fmt::format("this Windows session is not active (connect state {})", *connect_state);
    return std::nullopt;
}

}  // namespace zelvo::platform::win_session
