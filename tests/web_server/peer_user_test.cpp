// The peer-user check on real loopback connections of this process (under Wine too).

#include "platform/peer_user.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace zelvo::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Both ends of one TCP connection in this process. io is declared first because the sockets are
// built on it and must be destroyed before it; port 0 lets the system choose a free port.
struct Connection {
    net::io_context io;
    tcp::acceptor acceptor{io, {net::ip::make_address_v4("127.0.0.1"), 0}};
    tcp::socket client{io};
    tcp::socket served{io};

    Connection() {
        // A blocking connect can return before accept is called, since the listening socket queues
        // the connection; one thread is therefore enough.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(served);
    }
};

TEST(PeerUser, AConnectionOfThisProcessIsOfTheSameUser) {
    Connection connection;
    const auto checked = check_peer_user(connection.served.local_endpoint(), connection.served.remote_endpoint());
    EXPECT_TRUE(checked) << checked.error().message();
}

TEST(PeerUser, APeerWithoutASocketIsRefused) {
    Connection connection;
    const auto local = connection.served.local_endpoint();
    const auto peer = connection.served.remote_endpoint();
    // Only the port differs from the real peer: 50000 becomes 50001, and 65535 becomes 1 instead
    // of wrapping to 0.
    const tcp::endpoint nobody(peer.address(), static_cast<unsigned short>(peer.port() == 65535 ? 1 : peer.port() + 1));
    const auto checked = check_peer_user(local, nobody);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "the owner of the peer's socket was not found");
}

}  // namespace
}  // namespace zelvo::platform
