/*
 * Finds the user's data folder from the environment and the running program's name from /proc; a
 * missing, empty or relative variable counts as unset, so XDG_DATA_HOME=data falls through to
 * HOME.
 */
#include "platform/app_data_dir.hpp"

#include <cstdlib>
#include <system_error>

namespace zelvo::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    fs::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

// The XDG data home is this platform's answer to "the user's local application data".
Result<fs::path> local_app_data_dir() {
    if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home;
    if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
    return fail("Failed to get local app data directory");
}

std::optional<std::string> program_base_name() {
    std::error_code ec;
    // The link names the executable that is running, whatever argv[0] says; stem() drops the last
    // extension.
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.stem().empty()) return std::nullopt;
    return exe.stem().string();
}

}  // namespace zelvo::platform
