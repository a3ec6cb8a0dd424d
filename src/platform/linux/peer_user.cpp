#include "platform/peer_user.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zelvo::platform {

namespace {

constexpr const char* TCP_TABLE = "/proc/net/tcp";
constexpr std::string_view TIME_WAIT = "06";  // such entries no longer name their owner

// An endpoint as the kernel's table writes it: the address's bytes read as a host-order number,
// then the port, both in upper-case hex ("0100007F:2139" on little-endian machines).
std::string table_form(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    return fmt::format("{:08X}:{:04X}", raw, endpoint.port());
}

}  // namespace

Result<> check_peer_user(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer) {
    if (!local.address().is_v4() || !peer.address().is_v4()) return fail("the owner of an IPv6 peer is not looked up");
    std::ifstream table(TCP_TABLE);
    if (!table) return fail(fmt::format("cannot read {}: {}", TCP_TABLE, std::strerror(errno)));

    // One line per socket: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    // The peer's own socket is the one whose local end is the peer and whose remote end is us.
    const auto peer_form = table_form(peer);
    const auto local_form = table_form(local);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, socket_local, socket_remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> socket_local >> socket_remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (socket_local != peer_form || socket_remote != local_form || state == TIME_WAIT) continue;
        if (uid == static_cast<unsigned long>(geteuid())) return {};
        return fail(fmt::format("the peer belongs to another user (uid {})", uid));
    }
    return fail("the owner of the peer's socket was not found");
}

}  // namespace zelvo::platform
