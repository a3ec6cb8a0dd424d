#pragma once

// Ending with the Windows session: log off, shut down, or an installer's Restart Manager closing us.

#include <functional>

namespace zelvo::platform::win {

// The program's whole orderly end. Windows may end the process as soon as the tray window has
// answered WM_ENDSESSION, so the end runs inside that answer. An empty function unregisters it.
void set_session_end(std::function<void()> finish);

// Runs the registered end once; later calls do nothing. Main thread only.
void end_session();

// Has the Restart Manager start us again (without arguments) once an upgrade that closed us has
// replaced our files; not after a crash, a hang or a reboot.
void register_restart_after_update();

}  // namespace zelvo::platform::win
