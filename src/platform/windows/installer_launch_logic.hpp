#pragma once

// The msiexec command line, as plain functions so their tests run anywhere Windows code runs.

#include <string>
#include <string_view>

namespace zelvo::platform {

// One argument as the C runtime's command-line parser reads it back: quoted when empty or holding a
// space or a tab; quotes and the backslashes before them escaped.
std::wstring quote_argument(std::wstring_view argument);

// "msiexec" /i <package> /qn /norestart /l*v <log>: in quiet mode Windows Installer would otherwise
// restart the computer by itself when files are in use; the verbose log says why a run failed.
std::wstring installer_command_line(std::wstring_view package, std::wstring_view log_file);

}  // namespace zelvo::platform
