#pragma once

#include <filesystem>

#include "app/error.hpp"

namespace zelvo::platform {

// The Windows Installer: msiexec.exe in the system folder on Windows, `msiexec` on the PATH elsewhere.
std::filesystem::path installer_program();

// Starts `program` with the arguments "/i", `package` and "/qn" as a new process that inherits the
// environment and current folder, and lets it go without waiting. The error is the system's.
Result<> start_installer(const std::filesystem::path& program, const std::filesystem::path& package);

}  // namespace zelvo::platform
