#pragma once

// Which program a process belongs to: the process tree rooted at its topmost ancestor that runs the
// same binary (a browser's audio service is a child of its main process; a player's helpers are its
// children). Only this user's processes, never this program's own tree.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelvo::platform {

struct ProcessInfo {
    pid_t parent = 0;
    std::uint64_t start_time = 0;  // since boot, in clock ticks: tells a reused pid apart
    uid_t user = 0;
    std::string binary;  // what /proc/<pid>/exe names; empty when unreadable
    bool ended = false;  // a zombie: it has exited, its parent has not yet collected it
};

using ProcessLookup = std::function<std::optional<ProcessInfo>(pid_t)>;

// The system's answer, from /proc.
std::optional<ProcessInfo> read_process(pid_t pid);

struct ProgramRoot {
    pid_t pid = 0;
    std::uint64_t start_time = 0;

    // "pid:start", the key a program is known by.
    std::string key() const;
    static std::optional<ProgramRoot> from_key(const std::string& key);
    bool operator==(const ProgramRoot&) const = default;
};

// The program `pid` belongs to; nothing for a process gone, of another user, or of the tree of `self`.
std::optional<ProgramRoot> program_of(pid_t pid, pid_t self, uid_t user, const ProcessLookup& lookup);

// Whether the program's root process still runs (the same process, not a reused pid).
bool program_running(const ProgramRoot& root, const ProcessLookup& lookup);

}  // namespace zelvo::platform
