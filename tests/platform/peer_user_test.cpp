// The peer-user check on real loopback connections (under Wine too, IPv4 and IPv6 there).

#include "platform/peer_user.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <utility>

#ifndef _WIN32
#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "platform/shared/peer_user_table.hpp"
#include "support/program.hpp"
#endif

namespace zelvo::platform {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A service for one test on a port the system picks. All its calls are synchronous, so io is never
// run. io is declared before acceptor because the acceptor is constructed from it.
struct Listener {
    net::io_context io;
    tcp::acceptor acceptor{io};

    explicit Listener(const char* address) {
        // Port 0 asks the system for a free port; the real number is read back from the acceptor
        // once it is bound.
        const tcp::endpoint endpoint(net::ip::make_address(address), 0);
        acceptor.open(endpoint.protocol());
        // This has to come between open and bind: the option needs an open socket and can't be
        // changed on a bound one.
        if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(false));  // "::" takes IPv4 too
        acceptor.bind(endpoint);
        acceptor.listen();
    }
    // Looks from the accepting side: the service's own endpoint goes first, the client's second.
    Result<> check(tcp::socket& served) { return check_peer_user(served.local_endpoint(), served.remote_endpoint()); }

    // A client connected to `address` on this listener's port: the client's end and the served end.
    std::pair<tcp::socket, tcp::socket> connection_to(const char* address) {
        // Both sockets belong to this listener's io_context, so the returned pair must be
        // destroyed before the Listener. The tests declare the listener first, which gives that
        // order.
        tcp::socket client(io), served(io);
        // Connecting before accepting does not block: the kernel completes the handshake for a
        // listening socket and queues the connection, so one thread can drive both ends.
        client.connect({net::ip::make_address(address), acceptor.local_endpoint().port()});
        acceptor.accept(served);
        return {std::move(client), std::move(served)};
    }
};

struct Families {
    const char* name;
    const char* listen;   // the service's address
    const char* connect;  // where the client connects
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const Families& c, std::ostream* os) { *os << c.name; }

class PeerUser : public ::testing::TestWithParam<Families> {};

TEST_P(PeerUser, AConnectionOfThisProcessIsOfTheSameUser) {
    Listener listener(GetParam().listen);
    auto [client, served] = listener.connection_to(GetParam().connect);
    const auto checked = listener.check(served);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a success.
    EXPECT_TRUE(checked) << checked.error().message();
}

TEST_P(PeerUser, APeerWithoutASocketIsRefused) {
    Listener listener(GetParam().listen);
    auto [client, served] = listener.connection_to(GetParam().connect);
    const auto peer = served.remote_endpoint();
    // Differs from the real peer only in the port: 40000 becomes 40001, while 65535 becomes 1
    // because 65536 does not fit a port.
    const tcp::endpoint nobody(peer.address(), static_cast<unsigned short>(peer.port() == 65535 ? 1 : peer.port() + 1));
    const auto checked = check_peer_user(served.local_endpoint(), nobody);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "the owner of the peer's socket was not found");
}

// A closed connection lingers in the table (TIME_WAIT) without an owner: it proves nothing.
TEST_P(PeerUser, AConnectionThePeerHasClosedIsRefused) {
    Listener listener(GetParam().listen);
    auto [client, served] = listener.connection_to(GetParam().connect);
    // The endpoints have to be read while the sockets are open; a closed socket can no longer tell
    // them.
    const auto local = served.local_endpoint();
    const auto peer = served.remote_endpoint();
    client.close();  // the client closes first: its end waits in TIME_WAIT once ours closes too
    served.close();
    const auto checked = check_peer_user(local, peer);
    EXPECT_FALSE(checked);
}

// In both dual-stack cases the service sees the peer as ::ffff:127.0.0.1. The client's own socket
// is IPv4 in the first and IPv6 in the second, and Linux lists the two in different tables, so the
// owner has to be found in either.
std::vector<Families> families() {
    return {
        {"IPv4", "127.0.0.1", "127.0.0.1"},
        {"IPv6", "::1", "::1"},
#ifndef _WIN32
        {"IPv4ClientOfADualStackService", "::", "127.0.0.1"},
        {"MappedIPv6ClientOfADualStackService", "::", "::ffff:127.0.0.1"},
#endif
    };
}

// The lambda's result ends the test's name, as in
// Families/PeerUser.APeerWithoutASocketIsRefused/IPv6, so a case's name may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, PeerUser, ::testing::ValuesIn(families()),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
// A client run as nobody (uid 65534) connects; its connection must be told apart from ours.
class ForeignPeerUser : public ::testing::TestWithParam<Families> {};

TEST_P(ForeignPeerUser, AnotherUsersConnectionIsRefusedWithItsUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user (setpriv)";
    Listener listener(GetParam().listen);
    const auto port = listener.acceptor.local_endpoint().port();
    const auto family = std::string(GetParam().connect).find(':') == std::string::npos ? "AF_INET" : "AF_INET6";
    // The script blocks in recv after connecting, which keeps its socket open and owned by uid
    // 65534 while the check runs.
    testing::ChildProcess client({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                                  "-c",
                                  fmt::format("import socket, time\n"
                                              "s = socket.socket(socket.{})\n"
                                              "s.connect(('{}', {}))\n"
                                              "s.recv(1)\n",
                                              family, GetParam().connect, port)});
    tcp::socket served(listener.io);
    listener.acceptor.accept(served);
    const auto checked = listener.check(served);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "the peer belongs to another user (uid 65534)");
    // Ends the client's recv, so the script runs to its end and exits with 0.
    served.close();
    EXPECT_EQ(client.wait(std::chrono::seconds(10)), 0) << client.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Families, ForeignPeerUser, ::testing::ValuesIn(families()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whose listener a connection to an address would reach: this process's, another user's, or none;
// asked of the kernel, and of its connection table as the Windows build reads it under Wine.
TEST(ListenerUser, NamesThisUserAnotherUserOrNobodyOnEitherFamily) {
    // Without root this test fails, where the one above is skipped.
    ASSERT_EQ(::geteuid(), 0u) << "needs root to run a listener as another user (setpriv)";
    using Lookup = std::function<Result<bool>(const tcp::endpoint&)>;
    // Both ways of asking must agree: true for this user's listener, an error for another user's,
    // false where nobody listens.
    const std::pair<const char*, Lookup> lookups[] = {
        {"socket diagnostics", check_listener_user},
        {"connection table",
         [](const tcp::endpoint& listener) {
             // The kernel lists IPv4 and IPv6 sockets in separate files. Opening the file on each
             // call shows the listeners of that moment.
             std::ifstream table(listener.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6");
             return check_listener_in_tcp_table(table, listener, ::geteuid());
         }},
    };
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        Listener own(address);
        const tcp::endpoint own_end = own.acceptor.local_endpoint();
        // The child picks its own free port and reports it on standard output. Without the flush
        // the number would stay in Python's buffer, as the output is not a terminal. The sleep
        // keeps the listener open during the lookups.
        testing::ChildProcess nobody(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
             fmt::format("import socket, time\n"
                         "s = socket.socket(socket.AF_INET6 if ':' in '{0}' else socket.AF_INET)\n"
                         "s.bind(('{0}', 0)); s.listen()\n"
                         "print(s.getsockname()[1], flush=True)\n"
                         "time.sleep(30)\n",
                         address)});
        std::string port;
        // Waits up to 200 × 20 ms, about 4 s. Only the newline shows that the whole number has
        // arrived: "412" could be the start of "41234".
        for (int i = 0; i < 200 && port.find('\n') == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            port = nobody.stdout_text();
        }
        ASSERT_NE(port.find('\n'), std::string::npos) << "another user's listener did not start";
        const tcp::endpoint nobodys_end(net::ip::make_address(address), static_cast<std::uint16_t>(std::stoi(port)));
        tcp::endpoint unused_end;
        {
            // Bound and closed again at once, which leaves an endpoint without a listener. The
            // child holds its port by now, so it cannot be given this one.
            Listener closed(address);
            unused_end = closed.acceptor.local_endpoint();
        }
        for (const auto& [name, lookup] : lookups) {
            SCOPED_TRACE(name);
            const auto ours = lookup(own_end);
            // The lookup's success and its answer are checked apart, because "nobody listens" is a
            // false value and not an error.
            ASSERT_TRUE(ours) << ours.error().message();
            EXPECT_TRUE(*ours);
            const auto foreign = lookup(nobodys_end);
            ASSERT_FALSE(foreign);
            EXPECT_EQ(foreign.error().message(), "it belongs to another user (uid 65534)");
            const auto none = lookup(unused_end);
            ASSERT_TRUE(none) << none.error().message();
            EXPECT_FALSE(*none);
        }
    }
}
#endif

}  // namespace
}  // namespace zelvo::platform
