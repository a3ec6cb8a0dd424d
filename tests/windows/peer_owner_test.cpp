// The owner check of a page's connection on Windows: the decision with stand-ins for the lookups,
// and under Wine the lookups themselves on this very process.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows/peer_user_logic.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstring>
#include <vector>
#endif

namespace zelvo::platform {
namespace {

// Runs the peer owner code through tables of cases and compares each refusal by its full report
// text, so a reworded message fails here too. The decision test builds on every platform, since
// its lookups are lambdas made from plain data. The part behind _WIN32 assembles connection tables
// as raw bytes, with made-up process ids and no sockets, and last asks the running system about
// this process. OWN and OTHER share their first twelve bytes and differ in the last four, so a
// comparison that stopped early would take one for the other.
const SidBytes OWN = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 2, 3, 4};
const SidBytes OTHER = {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 9, 9, 9, 9};
constexpr std::uint32_t PEER = 4242;

// What one lookup gives: an owner, or the reason it has none.
struct Lookup {
    // Empty means the lookup fails with the refusal below, so a case written as {} is a lookup
    // that answers "Access is denied."
    std::optional<SidBytes> owner;
    const char* refusal = "Access is denied.";

    // The returned lambda keeps a pointer to this Lookup and a reference to the counter, so both
    // must outlive it.
    std::function<Result<SidBytes>(std::uint32_t)> source(int& calls) const {
        return [this, &calls](std::uint32_t pid) -> Result<SidBytes> {
            ++calls;
            // An ASSERT macro would not compile here: it returns void, while this lambda returns a
            // Result.
            EXPECT_EQ(pid, PEER);
            if (owner) return *owner;
            return fail(refusal);
        };
    }
};

TEST(PeerOwnerDecision, TheTokenDecidesAndTheSessionListStandsInWhenItIsRefused) {
    struct Case {
        const char* name;
        Lookup token;
        Lookup session_list;
        const char* refusal;  // nullptr: admitted
        // Zero shows that the token's answer is final: for another user's token the list would
        // have said OWN, yet it must not be asked.
        int session_list_calls;
    };
    const Case cases[] = {
        {"own token", {OWN}, {std::nullopt, "not asked"}, nullptr, 0},
        {"another user's token", {OTHER}, {OWN}, "the peer's process 4242 belongs to another user", 0},
        {"token refused, listed as own (sandboxed browser)", {}, {OWN}, nullptr, 1},
        {"token refused, listed as another user's", {}, {OTHER}, "the peer's process 4242 belongs to another user", 1},
        {"both refused",
         {std::nullopt, "Access is denied."},
         {std::nullopt, "not in this session's process list"},
         "the peer's process 4242 cannot be inspected: Access is denied.; its owner is not listed either: not in "
         "this session's process list",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh counters for each case, since the lookups add to them by reference.
        int token_calls = 0, list_calls = 0;
        const auto checked = check_process_owner(
            PEER, OWN, {.token = c.token.source(token_calls), .session_list = c.session_list.source(list_calls)});
        EXPECT_EQ(token_calls, 1);
        EXPECT_EQ(list_calls, c.session_list_calls);
        if (!c.refusal) {
            EXPECT_TRUE(checked) << checked.error().report();
        } else {
            // Leaves the test before error() could be read from a successful result; the cases
            // after this one are then not run.
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().report(), c.refusal);
        }
    }
}

#ifdef _WIN32
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A table as GetExtendedTcpTable fills it: the row count, then the rows.
template <typename Table, typename Row>
std::vector<unsigned char> table_of(const std::vector<Row>& rows, DWORD count) {
    // The offset of the table member, not the size of the count, decides where rows start, so any
    // padding between them is kept. The count is a separate argument so that a table can claim
    // more rows than it holds.
    std::vector<unsigned char> buffer(offsetof(Table, table) + rows.size() * sizeof(Row));
    std::memcpy(buffer.data(), &count, sizeof count);
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!rows.empty()) std::memcpy(buffer.data() + offsetof(Table, table), rows.data(), rows.size() * sizeof(Row));
    return buffer;
}

// Endpoints give host byte order and the table holds network order, so both addresses and ports
// are converted: port 8505 is 0x2139 and is stored as 0x3921 on a little-endian machine.
MIB_TCPROW_OWNER_PID v4_row(const tcp::endpoint& from, const tcp::endpoint& to, DWORD state, DWORD pid) {
    MIB_TCPROW_OWNER_PID row{};
    row.dwLocalAddr = htonl(from.address().to_v4().to_uint());
    row.dwLocalPort = htons(from.port());
    row.dwRemoteAddr = htonl(to.address().to_v4().to_uint());
    row.dwRemotePort = htons(to.port());
    row.dwState = state;
    row.dwOwningPid = pid;
    return row;
}

MIB_TCP6ROW_OWNER_PID v6_row(const tcp::endpoint& from, const tcp::endpoint& to, DWORD state, DWORD pid,
                             DWORD from_scope = 0) {
    MIB_TCP6ROW_OWNER_PID row{};
    // These bytes are already in network order and are copied as they are; only the ports and the
    // scope need converting.
    const auto local = from.address().to_v6().to_bytes(), remote = to.address().to_v6().to_bytes();
    std::memcpy(row.ucLocalAddr, local.data(), local.size());
    row.dwLocalScopeId = htonl(from_scope);
    row.dwLocalPort = htons(from.port());
    std::memcpy(row.ucRemoteAddr, remote.data(), remote.size());
    row.dwRemotePort = htons(to.port());
    row.dwState = state;
    row.dwOwningPid = pid;
    return row;
}

// The peer's own socket is the row from the peer to the service, in either family's table; the
// service's row of the same connection, a lingering one and one of another scope are not it.
TEST(PeerOwnerTable, TheRowFromThePeerToTheServiceNamesTheOwnerInBothFamilies) {
    // Both ends have the same loopback address, so only the ports, 50000 and 8505, tell the peer's
    // row from the service's.
    const tcp::endpoint service4(net::ip::make_address("127.0.0.1"), 8505),
        peer4(net::ip::make_address("127.0.0.1"), 50000);
    const tcp::endpoint service6(net::ip::make_address("::1"), 8505), peer6(net::ip::make_address("::1"), 50000);
    constexpr DWORD UP = MIB_TCP_STATE_ESTAB, LINGERING = MIB_TCP_STATE_TIME_WAIT;
    struct Case {
        const char* name;
        std::vector<unsigned char> table;
        tcp::endpoint local, peer;
        const char* refusal;  // nullptr: found
        // Compared only when refusal is null; the refused cases leave it at 0.
        std::uint32_t owner;
    };
    const auto v4 = [](std::vector<MIB_TCPROW_OWNER_PID> rows) {
        return table_of<MIB_TCPTABLE_OWNER_PID>(rows, static_cast<DWORD>(rows.size()));
    };
    const auto v6 = [](std::vector<MIB_TCP6ROW_OWNER_PID> rows) {
        return table_of<MIB_TCP6TABLE_OWNER_PID>(rows, static_cast<DWORD>(rows.size()));
    };
    // The near misses stand before the right row, so a lookup content with the first partial match
    // would return 1 or 2 instead of 3, and 6, 7 or 8 instead of 9. The cut short table claims
    // four rows and holds one; that row matches, yet the whole table must be refused.
    const Case cases[] = {
        {"IPv4",
         v4({v4_row(peer4, service4, LINGERING, 1), v4_row(service4, peer4, UP, 2), v4_row(peer4, service4, UP, 3)}),
         service4, peer4, nullptr, 3},
        {"IPv6",
         v6({v6_row(peer6, service6, LINGERING, 6), v6_row(peer6, service6, UP, 7, 5), v6_row(service6, peer6, UP, 8),
             v6_row(peer6, service6, UP, 9)}),
         service6, peer6, nullptr, 9},
        {"IPv6 peer, only the service's own row", v6({v6_row(service6, peer6, UP, 8)}), service6, peer6,
         "the owner of the peer's socket was not found", 0},
        {"IPv4 peer looked up in an empty table", v4({}), service4, peer4,
         "the owner of the peer's socket was not found", 0},
        {"a table that counts more rows than it holds",
         table_of<MIB_TCP6TABLE_OWNER_PID>(std::vector{v6_row(peer6, service6, UP, 9)}, 4), service6, peer6,
         "the TCP connection table is cut short", 0},
        {"families mixed", v4({}), service4, peer6, "the peer's address is of another family than the service's", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The service's end is passed as local, although in the wanted row the local end is the
        // peer's.
        const auto owner = owner_in_tcp_table(c.table, c.local, c.peer);
        if (!c.refusal) {
            ASSERT_TRUE(owner) << owner.error().report();
            EXPECT_EQ(*owner, c.owner);
        } else {
            ASSERT_FALSE(owner);
            EXPECT_EQ(owner.error().report(), c.refusal);
        }
    }
}

TEST(PeerOwnerSources, BothNameThisProcesssOwnUser) {
    const auto sources = system_owner_sources();
    const auto own = sources.token(GetCurrentProcessId());
    ASSERT_TRUE(own) << own.error().report();
    // Eight bytes are a SID's fixed part: revision, sub-authority count and the six-byte
    // authority.
    EXPECT_GE(own->size(), 8u);
    EXPECT_TRUE(check_process_owner(GetCurrentProcessId(), *own, sources));
    EXPECT_FALSE(sources.session_list(0xFFFFFFF0u)) << "no such process";
    const auto listed = sources.session_list(GetCurrentProcessId());
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and that of Windows does not, so on Windows a failed
    // listing goes on to the assertion below and fails the test.
    if (!listed && ntdll && GetProcAddress(ntdll, "wine_get_version")) {
        // Wine has no session process list: there its refusal is what the fallback meets.
        EXPECT_EQ(listed.error().report(), "Call not implemented.");
        return;
    }
    ASSERT_TRUE(listed) << listed.error().report();
    // Either source may supply the owner that is compared with the own SID, so both must give the
    // same bytes for one process.
    EXPECT_EQ(*listed, *own);
}
#endif

}  // namespace
}  // namespace zelvo::platform
