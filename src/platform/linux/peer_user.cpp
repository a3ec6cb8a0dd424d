#include "platform/peer_user.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/shared/peer_user_table.hpp"

namespace zelvo::platform {

Result<> check_peer_user(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer) {
    if (!local.address().is_v4() || !peer.address().is_v4()) return fail("the owner of an IPv6 peer is not looked up");
    constexpr const char* TCP_TABLE = "/proc/net/tcp";
    std::ifstream table(TCP_TABLE);
    if (!table) return fail(fmt::format("cannot read {}: {}", TCP_TABLE, std::strerror(errno)));
    return check_peer_in_tcp_table(table, local, peer, static_cast<unsigned long>(geteuid()));
}

}  // namespace zelvo::platform
