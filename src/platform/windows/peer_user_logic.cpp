#include "platform/windows/peer_user_logic.hpp"

#include <fmt/format.h>

#ifdef _WIN32
// winsock2.h before windows.h, or the old winsock.h gets in.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>
#endif

namespace zelvo::platform {

Result<> check_process_owner(std::uint32_t pid, const SidBytes& own, const OwnerSources& sources) {
    auto owner = sources.token(pid);
    if (!owner) {
        auto listed = sources.session_list(pid);
        if (!listed)
            return fail(fmt::format("the peer's process {} cannot be inspected: {}; its owner is not listed either: {}",
                                    pid, owner.error().message(), listed.error().message()));
        owner = std::move(listed);
    }
    if (*owner != own) return fail(fmt::format("the peer's process {} belongs to another user", pid));
    return {};
}

#ifdef _WIN32

namespace {

// Addresses, ports and scope ids are in network byte order; only a port's low 16 bits count.
bool same_port(DWORD row_port, std::uint16_t port) { return ntohs(static_cast<u_short>(row_port)) == port; }

bool same_v4(DWORD row_address, const boost::asio::ip::address& address) {
    return row_address == htonl(address.to_v4().to_uint());
}

bool same_v6(const UCHAR (&row_address)[16], DWORD row_scope, const boost::asio::ip::address& address) {
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    return std::memcmp(row_address, bytes.data(), bytes.size()) == 0 && ntohl(row_scope) == v6.scope_id();
}

// The table's rows one by one: its header counts them, and the buffer must hold them all.
template <typename Table, typename Match>
Result<std::uint32_t> find_row(std::span<const unsigned char> buffer, Match matches) {
    using Row = std::remove_cvref_t<decltype(std::declval<Table&>().table[0])>;
    if (buffer.size() < offsetof(Table, table)) return fail("the TCP connection table is cut short");
    DWORD count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    if ((buffer.size() - offsetof(Table, table)) / sizeof(Row) < count)
        return fail("the TCP connection table is cut short");
    for (DWORD i = 0; i < count; ++i) {
        Row row;
        std::memcpy(&row, buffer.data() + offsetof(Table, table) + i * sizeof(Row), sizeof row);
        if (row.dwState == MIB_TCP_STATE_TIME_WAIT) continue;  // no owner any more
        if (matches(row)) return static_cast<std::uint32_t>(row.dwOwningPid);
    }
    return fail("the owner of the peer's socket was not found");
}

}  // namespace

Result<std::uint32_t> owner_in_tcp_table(std::span<const unsigned char> table,
                                         const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& peer) {
    if (local.address().is_v4() != peer.address().is_v4())
        return fail("the peer's address is of another family than the service's");
    if (peer.address().is_v4())
        return find_row<MIB_TCPTABLE_OWNER_PID>(table, [&](const MIB_TCPROW_OWNER_PID& row) {
            return same_v4(row.dwLocalAddr, peer.address()) && same_port(row.dwLocalPort, peer.port()) &&
                   same_v4(row.dwRemoteAddr, local.address()) && same_port(row.dwRemotePort, local.port());
        });
    return find_row<MIB_TCP6TABLE_OWNER_PID>(table, [&](const MIB_TCP6ROW_OWNER_PID& row) {
        return same_v6(row.ucLocalAddr, row.dwLocalScopeId, peer.address()) &&
               same_port(row.dwLocalPort, peer.port()) &&
               same_v6(row.ucRemoteAddr, row.dwRemoteScopeId, local.address()) &&
               same_port(row.dwRemotePort, local.port());
    });
}

#endif

}  // namespace zelvo::platform
