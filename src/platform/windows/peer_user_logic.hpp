#pragma once

// Whose is the process at the other end of a connection: the decision, apart from the system calls
// that feed it, so that it can be tested with stand-ins for them.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace zelvo::platform {

using SidBytes = std::vector<unsigned char>;  // a security identifier, byte for byte

// Where the owner of a process can be read. Each names it, or says why it cannot.
struct OwnerSources {
    std::function<Result<SidBytes>(std::uint32_t pid)> token;         // the process's access token
    std::function<Result<SidBytes>(std::uint32_t pid)> session_list;  // the session's process list
};

// Succeeds when process `pid` belongs to `own`. The token decides when it can be read; a process
// that refuses to be opened (a sandboxed browser's network process) is looked up in the session's
// process list instead. Refused when another user owns it, or when no source names its owner.
Result<> check_process_owner(std::uint32_t pid, const SidBytes& own, const OwnerSources& sources);

#ifdef _WIN32
// The process that owns the peer's own socket (local end `peer`, remote end `local`), read from a
// table that GetExtendedTcpTable filled with TCP_TABLE_OWNER_PID_ALL for their family: an IPv4
// MIB_TCPTABLE_OWNER_PID or an IPv6 MIB_TCP6TABLE_OWNER_PID, scope ids compared too. A row in
// TIME_WAIT names no owner any more and is passed over.
Result<std::uint32_t> owner_in_tcp_table(std::span<const unsigned char> table,
                                         const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& peer);

// The system's sources: OpenProcessToken, and WTSEnumerateProcessesExW (level 1) for this session.
OwnerSources system_owner_sources();
#endif

}  // namespace zelvo::platform
