/*
 * Keeps one end-of-session handler for the process and runs it at most once per registration.
 */
#include "platform/windows/session_end.hpp"

#include <windows.h>

#include <utility>

namespace zelvo::platform::win {

namespace {

std::function<void()>& session_end_handler() {
    static std::function<void()> handler;  // touched on the main thread only
    return handler;
}

}  // namespace

void set_session_end(std::function<void()> finish) { session_end_handler() = std::move(finish); }

void end_session() {
    // Emptied before the call, so a nested end_session made from inside finish finds nothing and
    // returns.
    if (auto finish = std::exchange(session_end_handler(), nullptr)) finish();
}

void register_restart_after_update() {
    RegisterApplicationRestart(nullptr, RESTART_NO_CRASH | RESTART_NO_HANG | RESTART_NO_REBOOT);
}

}  // namespace zelvo::platform::win
