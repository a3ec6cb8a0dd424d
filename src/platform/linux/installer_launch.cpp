#include "platform/installer_launch.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace zelvo::platform {

std::filesystem::path installer_program() { return "msiexec"; }

Result<> start_installer(const std::filesystem::path& program, const std::filesystem::path& package) {
    std::string name = program.string(), install = "/i", target = package.string(), quiet = "/qn";
    char* argv[] = {name.data(), install.data(), target.data(), quiet.data(), nullptr};
    pid_t pid = 0;
    if (const int rc = posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv, environ); rc != 0)
        return std::unexpected(Error::from(std::error_code(rc, std::generic_category())));
    // Reaped when it ends, so no zombie is left; the program never waits for it otherwise.
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper thread the child stays a zombie until the program ends; it still runs.
    }
    return {};
}

}  // namespace zelvo::platform
