#pragma once

// Runs the whole program (or another command) as a child process, for tests on Linux.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelvo::testing {

// The program of this build (the ASan build's zelvo-murek in the test build).
std::filesystem::path program_path();

class ChildProcess {
public:
    // Starts `argv` with the current environment changed by `env` (an empty value unsets).
    // Standard output and error are collected in files under a temporary folder.
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env = {});
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;

    // The exit code, or 128 + signal; nothing if the child is still running after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_dir_;
};

// Waits until `file` holds `text`; returns the file's content either way.
std::string wait_for_text(const std::filesystem::path& file, const std::string& text,
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zelvo::testing
