#include "platform/installer_launch.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/linux/package_file.hpp"

extern char** environ;

namespace zelvo::platform {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An open file does not stop its path from being given to another file or the file from being
// written: the path must still name the file that was opened, as it was then.
Result<> check_unchanged(const PackageFile& package) {
    struct stat now {
    }, named{};
    if (fstat(package.native().fd, &now) != 0) return std::unexpected(Error::from_errno(errno));
    if (stat(package.path().c_str(), &named) != 0) return std::unexpected(Error::from_errno(errno));
    if (!same_file(package.native().opened, now) || !same_file(now, named))
        return fail("The package changed after its signature check");
    return {};
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::filesystem::path installer_program() { return "msiexec"; }

Result<> start_installer(const std::filesystem::path& program, const PackageFile& package,
                         const std::filesystem::path& log_file, InstallerEnded ended) {
    if (auto unchanged = check_unchanged(package); !unchanged) return unchanged;
    std::string name = program.string(), install = "/i", target = package.path().string(), quiet = "/qn",
                no_restart = "/norestart", log = "/l*v", log_path = log_file.string();
    char* argv[] = {name.data(),       install.data(), target.data(),   quiet.data(),
                    no_restart.data(), log.data(),     log_path.data(), nullptr};
    // The installer outlives the program: it must hold none of its sockets, files or eventfds.
    SpawnActions spawn;
    if (const int rc = posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3); rc != 0)
        return std::unexpected(Error::from_errno(rc));
    pid_t pid = 0;
    if (const int rc = posix_spawnp(&pid, name.c_str(), &spawn.actions, nullptr, argv, environ); rc != 0)
        return std::unexpected(Error::from_errno(rc));
    // Reaped when it ends, so no zombie is left; the program never waits for it otherwise.
    try {
        std::thread([pid, ended = std::move(ended)] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) return;
            }
            if (ended) ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }).detach();
    } catch (const std::system_error&) {
        // Without a reaper thread the child stays a zombie until the program ends; it still runs.
    }
    return {};
}

}  // namespace zelvo::platform
