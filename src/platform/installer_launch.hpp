#pragma once

#include <filesystem>
#include <functional>

#include "base/error.hpp"
#include "platform/package_file.hpp"

namespace zelvo::platform {

// The Windows Installer: msiexec.exe in the system folder on Windows, `msiexec` on the PATH elsewhere.
std::filesystem::path installer_program();

// What the installer did, once it has ended: its exit code. Called on a thread of its own.
using InstallerEnded = std::function<void(int exit_code)>;

// Starts `program` with the arguments "/i", the package's path, "/qn", "/norestart", "/l*v" and
// `log_file` as a new process that inherits the environment and current folder but no open file,
// and lets it go without waiting; `ended` hears of its end, if the program is still running then.
// Refused when the package's file changed since it was opened (Linux, where an open file can still
// be replaced). The error is the system's.
Result<> start_installer(const std::filesystem::path& program, const PackageFile& package,
                         const std::filesystem::path& log_file, InstallerEnded ended);

}  // namespace zelvo::platform
