/*
 * Starts a command as a child process with posix_spawnp and follows it to its end. The constructor
 * builds the environment and sends the child's output to two files, which the text accessors read
 * back. wait() polls for the exit and stores the status, and the destructor uses that status to
 * tell whether there is still a child to kill and reap.
 */
#ifndef _WIN32
#include "support/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace zelvo::testing {

namespace fs = std::filesystem;
using namespace std::chrono;

fs::path program_path() { return fs::path(ZELVO_BINARY_DIR) / "zelvo-murek"; }

// `argv` must hold at least the command; a name without a slash is searched for on PATH.
ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    out_dir_ = fs::temp_directory_path() / ("zelvo-child-" + std::to_string(std::random_device{}()));
    fs::create_directories(out_dir_);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [key, value] : env) {
        if (value.empty()) merged.erase(key);
        else merged[key] = value;
    }
    std::vector<std::string> env_strings;
    for (auto& [key, value] : merged) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp, args;
    // Pointers are taken once env_strings is complete: a later push_back could move the strings
    // and leave these dangling. Both arrays must end in a null pointer.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (out_dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (out_dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + argv[0]);
}

ChildProcess::~ChildProcess() {
    // A stored status means the child was already reaped, and its pid may by now belong to another
    // process.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int s;
        ::waitpid(pid_, &s, 0);
    }
    std::error_code ec;
    fs::remove_all(out_dir_, ec);
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> ChildProcess::wait(milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    // waitpid hands out an exit status once, so later calls answer from status_.
    while (!status_) {
        int s = 0;
        const int r = ::waitpid(pid_, &s, WNOHANG);
        if (r == pid_) {
            // Exit code 3 gives 3; a child ended by SIGKILL (9) gives 128 + 9 = 137.
            status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            break;
        }
        // Checked after waitpid, so a zero timeout still notices a child that has ended.
        if (steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return status_;
}

std::string ChildProcess::stdout_text() const { return read_file(out_dir_ / "stdout"); }
std::string ChildProcess::stderr_text() const { return read_file(out_dir_ / "stderr"); }

std::string wait_for_text(const fs::path& file, const std::string& text, milliseconds timeout) {
    const auto deadline = steady_clock::now() + timeout;
    std::string content;
    while (steady_clock::now() < deadline) {
        content = read_file(file);
        if (content.find(text) != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
    }
    return content;
}

}  // namespace zelvo::testing
#endif
