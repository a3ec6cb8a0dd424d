#pragma once

// The plain logic of one program's sound on Windows: which program a process belongs to (the tree
// rooted at its topmost ancestor running the same binary), the programs the audio sessions name, and
// their names. Apart from the system calls so that its tests need no audio engine.

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shared/application_table.hpp"

namespace zelvo::platform::wasapi {

struct ProcessEntry {
    DWORD parent = 0;           // may name a process that has ended, its id since reused
    std::uint64_t created = 0;  // FILETIME of its start: tells a reused id apart
    std::wstring binary;        // the image's full path; empty when unreadable
    bool this_user = false;     // this user's, in this logon session
};

// Nothing for a process that cannot be opened (ended, or another user's).
using ProcessLookup = std::function<std::optional<ProcessEntry>(DWORD)>;

struct ProgramRoot {
    DWORD pid = 0;
    std::uint64_t created = 0;

    // "pid:created", the key a program is known by.
    std::string key() const;
    static std::optional<ProgramRoot> from_key(const std::string& key);
    bool operator==(const ProgramRoot&) const = default;
};

// Paths name one file whatever their letters' case.
bool same_binary(std::wstring_view a, std::wstring_view b);

// The program `pid` belongs to; nothing for a process gone, of another user, or of the tree of `self`.
std::optional<ProgramRoot> program_of(DWORD pid, DWORD self, const ProcessLookup& lookup);

// One audio session of a render endpoint, as its control tells it.
struct AudioSession {
    DWORD pid = 0;
    bool system_sounds = false;      // IsSystemSoundsSession: the system's own chimes
    bool several_processes = false;  // GetProcessId answered AUDCLNT_S_NO_SINGLE_PROCESS
    bool active = false;             // AudioSessionStateActive
};

// The programs behind `sessions`, in their order, one stream each; sessions of the system sounds, of
// several processes (no program to name) and of no program of this user are left out.
std::vector<ProgramStream> program_streams(const std::vector<AudioSession>& sessions, DWORD self,
                                           const ProcessLookup& lookup,
                                           const std::function<std::string(const std::wstring& binary)>& name_of);

// The executable's file description, else its file name.
std::string program_name(std::wstring_view description, std::wstring_view binary);

}  // namespace zelvo::platform::wasapi
