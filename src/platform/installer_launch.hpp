#pragma once

#include <filesystem>

#include "base/error.hpp"
#include "platform/package_file.hpp"

namespace zelvo::platform {

// The Windows Installer: msiexec.exe in the system folder on Windows, `msiexec` on the PATH elsewhere.
std::filesystem::path installer_program();

// Starts `program` with the arguments "/i", the package's path, "/qn" and "/norestart" as a new
// process that inherits the environment and current folder but no open file, and lets it go without
// waiting. Refused when the package's file changed since it was opened (Linux, where an open file
// can still be replaced). The error is the system's.
Result<> start_installer(const std::filesystem::path& program, const PackageFile& package);

}  // namespace zelvo::platform
