#include "platform/peer_user.hpp"

// winsock2.h before windows.h, or the old winsock.h gets in.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/shared/peer_user_table.hpp"
#include "platform/windows/peer_user_logic.hpp"
#include "platform/windows/win_text.hpp"

// Level 1 of the session's process list (Windows 7 and later), missing from older mingw-w64 headers.
#ifndef WTS_PROCESS_INFO_EX
extern "C" {
typedef struct _WTS_PROCESS_INFO_EXW {
    DWORD SessionId;
    DWORD ProcessId;
    LPWSTR pProcessName;
    PSID pUserSid;
    DWORD NumberOfThreads;
    DWORD HandleCount;
    DWORD PagefileUsage;
    DWORD PeakPagefileUsage;
    DWORD WorkingSetSize;
    DWORD PeakWorkingSetSize;
    LARGE_INTEGER UserTime;
    LARGE_INTEGER KernelTime;
} WTS_PROCESS_INFO_EXW;
typedef enum _WTS_TYPE_CLASS {
    WTSTypeProcessInfoLevel0,
    WTSTypeProcessInfoLevel1,
    WTSTypeSessionInfoLevel1
} WTS_TYPE_CLASS;
WINBOOL WINAPI WTSEnumerateProcessesExW(HANDLE hServer, DWORD* pLevel, DWORD SessionId, LPWSTR* ppProcessInfo,
                                        DWORD* pCount);
WINBOOL WINAPI WTSFreeMemoryExW(WTS_TYPE_CLASS WTSTypeClass, PVOID pMemory, ULONG NumberOfEntries);
}
#endif

namespace zelvo::platform {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string last_error_text() { return win::message_text(GetLastError()); }

// The system's TCP table of one family and class, grown until it fits.
Result<std::vector<unsigned char>> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    DWORD status = ERROR_INSUFFICIENT_BUFFER;
    while (status == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(size);
        status = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, kind, 0);
    }
    if (status != NO_ERROR)
        return fail(fmt::format("cannot read the TCP connection table: {}", win::message_text(status)));
    return buffer;
}

// The process that owns the peer's own socket: the row of its family's table whose local end is
// `peer` and whose remote end is `local`.
Result<DWORD> owning_process(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer) {
    const auto read = tcp_table(peer.address().is_v4() ? AF_INET : AF_INET6, TCP_TABLE_OWNER_PID_ALL);
    if (!read) return std::unexpected(read.error());
    const auto owner = owner_in_tcp_table(*read, local, peer);
    if (!owner) return std::unexpected(owner.error());
    return static_cast<DWORD>(*owner);
}

// The user account of a process's access token.
Result<std::vector<unsigned char>> token_user(HANDLE process) {
    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return fail(last_error_text());
    const UniqueHandle token(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return fail(last_error_text());
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return fail(last_error_text());
    return user;
}

SidBytes sid_bytes(PSID sid) {
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return SidBytes(bytes, bytes + GetLengthSid(sid));
}

Result<SidBytes> token_owner(HANDLE process) {
    auto user = token_user(process);
    if (!user) return std::unexpected(user.error());
    return sid_bytes(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid);
}

// Another user's process normally refuses even this much access; so may a sandboxed one of our own.
Result<SidBytes> owner_from_token(std::uint32_t pid) {
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return fail(last_error_text());
    return token_owner(process.get());
}

// The owner as Task Manager reads it: this session's process list, which names every process's
// user without opening the process. Other sessions' processes are not listed to a plain user.
Result<SidBytes> owner_from_session_list(std::uint32_t pid) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return fail(last_error_text());
    DWORD level = 1, count = 0;
    LPWSTR raw = nullptr;
    if (!WTSEnumerateProcessesExW(WTS_CURRENT_SERVER_HANDLE, &level, session, &raw, &count))
        return fail(last_error_text());
    const auto* list = reinterpret_cast<const WTS_PROCESS_INFO_EXW*>(raw);
    Result<SidBytes> owner = fail("not in this session's process list");
    for (DWORD i = 0; i < count; ++i) {
        if (list[i].ProcessId != pid) continue;
        if (list[i].pUserSid && IsValidSid(list[i].pUserSid)) owner = sid_bytes(list[i].pUserSid);
        else owner = fail("listed without a user");
        break;
    }
    WTSFreeMemoryExW(WTSTypeProcessInfoLevel1, raw, count);
    return owner;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Wine's connection table names no owning process (every row says 0), but a Wine process is a
// Linux process: the kernel's own table, reached through Wine's drive for the root folder, tells.
std::optional<unsigned long> linux_uid_under_wine() {
    std::ifstream status("Z:\\proc\\self\\status");
    std::string line;
    unsigned long real_uid = 0, effective_uid = 0;
    while (std::getline(status, line))
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real_uid, &effective_uid) == 2) return effective_uid;
    return std::nullopt;
}

Result<> check_peer_user_under_wine(const boost::asio::ip::tcp::endpoint& local,
                                    const boost::asio::ip::tcp::endpoint& peer) {
    const auto uid = linux_uid_under_wine();
    if (!uid) return fail("the owner of the peer's socket was not found (no user id under Wine)");
    std::ifstream table(peer.address().is_v4() ? "Z:\\proc\\net\\tcp" : "Z:\\proc\\net\\tcp6");
    if (!table) return fail("the owner of the peer's socket was not found (no connection table under Wine)");
    return check_peer_in_tcp_table(table, local, peer, *uid);
}

Result<bool> check_listener_user_under_wine(const boost::asio::ip::tcp::endpoint& listener) {
    const auto uid = linux_uid_under_wine();
    if (!uid) return fail("its owner was not found (no user id under Wine)");
    std::ifstream table(listener.address().is_v4() ? "Z:\\proc\\net\\tcp" : "Z:\\proc\\net\\tcp6");
    if (!table) return fail("its owner was not found (no connection table under Wine)");
    return check_listener_in_tcp_table(table, listener, *uid);
}

// The process listening at `listener`, or 0 when none does: the row on its address, else the one on
// the wildcard address at its port, as a connection would find them.
template <typename Table, int Family>
Result<DWORD> listening_process(const boost::asio::ip::tcp::endpoint& listener) {
    const auto read = tcp_table(Family, TCP_TABLE_OWNER_PID_LISTENER);
    if (!read) return std::unexpected(read.error());
    const auto* table = reinterpret_cast<const Table*>(read->data());
    DWORD exact = 0, wildcard = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != listener.port()) continue;
        bool is_exact = false, is_wildcard = false;
        if constexpr (Family == AF_INET) {
            is_exact = row.dwLocalAddr == htonl(listener.address().to_v4().to_uint());
            is_wildcard = row.dwLocalAddr == INADDR_ANY;
        } else {
            const auto bytes = listener.address().to_v6().to_bytes();
            static const unsigned char any[16] = {};
            is_exact = std::memcmp(row.ucLocalAddr, bytes.data(), bytes.size()) == 0;
            is_wildcard = std::memcmp(row.ucLocalAddr, any, sizeof any) == 0;
        }
        if (is_exact) exact = row.dwOwningPid;
        else if (is_wildcard) wildcard = row.dwOwningPid;
    }
    return exact ? exact : wildcard;
}

}  // namespace

namespace {

// Decided once: the process does not move between systems.
bool under_wine() {
    static const bool wine = running_under_wine();
    return wine;
}

}  // namespace

OwnerSources system_owner_sources() { return {.token = owner_from_token, .session_list = owner_from_session_list}; }

Result<> check_peer_user(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer) {
    if (local.address().is_v4() != peer.address().is_v4())
        return fail("the peer's address is of another family than the service's");
    // Wine's table costs milliseconds a row and names no owner anyway: its kernel's table is asked at once.
    if (under_wine()) return check_peer_user_under_wine(local, peer);
    const auto pid = owning_process(local, peer);
    if (!pid) return std::unexpected(pid.error());

    auto own_user = token_owner(GetCurrentProcess());
    if (!own_user) return fail(fmt::format("this program's user cannot be read: {}", own_user.error().message()));
    return check_process_owner(*pid, *own_user, system_owner_sources());
}

}  // namespace zelvo::platform

namespace zelvo::platform {

Result<bool> check_listener_user(const boost::asio::ip::tcp::endpoint& listener) {
    if (under_wine()) return check_listener_user_under_wine(listener);
    const auto pid = listener.address().is_v4() ? listening_process<MIB_TCPTABLE_OWNER_PID, AF_INET>(listener)
                                                : listening_process<MIB_TCP6TABLE_OWNER_PID, AF_INET6>(listener);
    if (!pid) return std::unexpected(pid.error());
    if (*pid == 0) return false;
    auto own_user = token_owner(GetCurrentProcess());
    if (!own_user) return fail(fmt::format("this program's user cannot be read: {}", own_user.error().message()));
    if (auto owned = check_process_owner(*pid, *own_user, system_owner_sources()); !owned)
        return std::unexpected(owned.error());
    return true;
}

}  // namespace zelvo::platform
