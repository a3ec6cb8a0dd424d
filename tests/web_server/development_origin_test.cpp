// The development origin is let through only while this user serves it: another account's page
// server on its port, on either loopback address, gets the origin refused as any origin not allowed.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/peer_user.hpp"
#include "support/program.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

namespace zelvo::testing {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A page server of another account (uid 65534), listening until it is dropped.
class NobodysServer {
public:
    explicit NobodysServer(const char* address)
        : process_({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                    fmt::format("import socket, sys, time\n"
                                "s = socket.socket(socket.AF_INET6 if ':' in '{0}' else socket.AF_INET)\n"
                                "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                "if ':' in '{0}': s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                                "s.bind(('{0}', 3010)); s.listen()\n"
                                "print('listening', flush=True)\n"
                                "time.sleep(60)\n",
                                address)}) {
        ready_ = wait_until([&] { return process_.stdout_text().find("listening") != std::string::npos; });
    }
    bool ready() const { return ready_; }

private:
    ChildProcess process_;
    bool ready_ = false;
};

// A page server of this user.
struct OwnServer {
    explicit OwnServer(const char* address) : acceptor(io) {
        const tcp::endpoint endpoint(net::ip::make_address(address), 3010);
        acceptor.open(endpoint.protocol());
        // Pages served on the port before (the browser tests) leave its connections in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        if (endpoint.address().is_v6()) acceptor.set_option(net::ip::v6_only(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }
    net::io_context io;
    tcp::acceptor acceptor;
};

struct Case {
    const char* name;
    const char* own;     // this user's page server, if any
    const char* nobody;  // another user's, if any
    int status;
    const char* refusal;  // the reason logged, when refused
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DevelopmentOrigin : public ::testing::TestWithParam<Case> {};

TEST_P(DevelopmentOrigin, IsAdmittedOnlyWhileThisUserServesIt) {
    ASSERT_EQ(::geteuid(), 0u) << "needs root to run a page server as another user (setpriv)";
    const auto& c = GetParam();
    std::optional<OwnServer> own;
    if (c.own) own.emplace(c.own);
    std::optional<NobodysServer> nobody;
    if (c.nobody) {
        nobody.emplace(c.nobody);
        ASSERT_TRUE(nobody->ready()) << "another user's page server did not start";
    }
    Service service;
    service.set_listener_check(platform::check_listener_user);

    const auto response = http_exchange(service.port(), upgrade_request(service.port()));
    EXPECT_EQ(response.result_int(), c.status);
    if (c.refusal) {
        EXPECT_TRUE(LogCapture::instance().contains(WEB, std::string("Development origin refused: ") + c.refusal))
            << ::testing::PrintToString(LogCapture::instance().records());
        EXPECT_TRUE(LogCapture::instance().contains(WEB, "CORS forbidden: origin not allowed"));
        EXPECT_FALSE(LogCapture::instance().contains(WEB, established_line(1)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, DevelopmentOrigin,
    ::testing::Values(
        Case{"OwnOnIPv4", "127.0.0.1", nullptr, 101, nullptr}, Case{"OwnOnIPv6", "::1", nullptr, 101, nullptr},
        Case{"OwnOnTheWildcard", "0.0.0.0", nullptr, 101, nullptr},
        Case{"AnotherUsersOnIPv4", nullptr, "127.0.0.1", 403,
             "http://localhost:3010: the listener on 127.0.0.1:3010 is not this user's: it belongs to another user "
             "(uid 65534)"},
        Case{"AnotherUsersOnTheWildcard", nullptr, "0.0.0.0", 403,
             "http://localhost:3010: the listener on 127.0.0.1:3010 is not this user's: it belongs to another user "
             "(uid 65534)"},
        // A browser may try [::1] first: this user's IPv4 server does not vouch for another's IPv6 one.
        Case{"OwnOnIPv4AnotherUsersOnIPv6", "127.0.0.1", "::1", 403,
             "http://localhost:3010: the listener on [::1]:3010 is not this user's: it belongs to another user "
             "(uid 65534)"},
        Case{"Nobody", nullptr, nullptr, 403, "http://localhost:3010: nothing listens on port 3010"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lookup runs off the web thread with the owner lookup's deadline: a stalled one refuses the
// origin after it, and the service answers others meanwhile.
TEST(DevelopmentOriginLookup, AStalledLookupRefusesTheOriginAtTheDeadline) {
    Service service;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    service.set_listener_check([released](const tcp::endpoint&) -> Result<bool> {
        released.wait_for(5s);
        return true;
    });
    const std::shared_ptr<void> end_stall(nullptr, [release](void*) { release->set_value(); });

    const auto response = http_exchange(service.port(), upgrade_request(service.port()));
    EXPECT_EQ(response.result_int(), 403);
    EXPECT_TRUE(LogCapture::instance().contains(
        WEB, "Development origin refused: http://localhost:3010: the owner lookup took longer than 1000 ms"));
}

}  // namespace
}  // namespace zelvo::testing
